--: needs raise_check raise_write set_write hour_sets raise_day
-- Raises one bucket of the current hour and its day's sums in one step.
-- KEYS: bucket, the hour's active set.
-- ARGV: upload, download ("0" adds nothing), TTL, day id, subscription id,
--       resource type, resource id, the hour of the day ("HH").
-- Returns {1, clamped} (clamped: how many sums over everyone's traffic
-- stayed at their maximum), {0} when the subscription's own counters could
-- not take the bytes, or {0, bucket} when the bucket holds another kind or
-- a value that is not a counter: nothing is written then. A day to be
-- built whose hour sets lack their mark answers HOURSETS (traffic.lua),
-- nothing written.

local mode, up, down = raise_check(redis.pcall('HMGET', KEYS[1], 'upload', 'download'), ARGV[1], ARGV[2])
if mode == 'kind' then return {0, KEYS[1]} end
if mode == 'range' then return {0} end
local day = raise_day(ARGV[4], ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[1], ARGV[2])
if not day then return {0} end
if day.unmarked then return hour_sets_answer({day.unmarked}) end

raise_write(KEYS[1], mode, ARGV[1], ARGV[2], up, down)
redis.call('EXPIRE', KEYS[1], ARGV[3])
set_write('SADD', KEYS[2], KEYS[1])
redis.call('EXPIRE', KEYS[2], ARGV[3])
write_raised_day(day)
return {1, day.clamped}
