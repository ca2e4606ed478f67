--: needs raise_check raise_write set_write restore raise_day answer
-- Raises one bucket of the current hour and its day's sums in one step.
-- KEYS: bucket, the hour's active set.
-- ARGV: upload, download ("0" adds nothing), TTL, day id, subscription id,
--       resource type, resource id, the hour of the day ("HH").
-- Answers (lib/answer.lua) 'applied' with the sums clamped, or 'refused'
-- when the subscription's own counters could not take the bytes: nothing
-- is written then. A bucket of another kind refuses
-- nothing: it is replaced and raised, and its day built again from its
-- buckets by the next read (unbuild_day). A day to be built whose hour sets
-- lack their mark answers RESTORE (lib/restore.lua), nothing written.

local mode, up, down, fix = raise_check(redis.pcall('HMGET', KEYS[1], 'upload', 'download'), ARGV[1], ARGV[2], KEYS[1])
if mode == 'range' then return answer('refused') end
local day = raise_day(ARGV[4], ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[1], ARGV[2])
if not day then return answer('refused') end
if day.unmarked then return restore_answer({day.unmarked}) end

raise_write(KEYS[1], mode, ARGV[1], ARGV[2], up, down, fix)
redis.call('EXPIRE', KEYS[1], ARGV[3])
set_write('SADD', KEYS[2], KEYS[1])
redis.call('EXPIRE', KEYS[2], ARGV[3])
write_raised_day(day)
if fix then unbuild_day(ARGV[4]) end
return answer('applied', day.clamped)
