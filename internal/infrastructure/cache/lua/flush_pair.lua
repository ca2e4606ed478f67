--: needs count minus raise_check raise_write set_write read_staged drop_staged hour_sets raise_day
-- Moves what one staged pair gained since its last move into an hour
-- bucket, with the bucket's day sums and the subscription's staged sum, in
-- one step: the move happens whole or not at all.
-- KEYS: staging hash, staging active set, hour bucket, hour active set,
--       the subscription's index.
-- ARGV: staging key, bucket key, staging TTL, bucket TTL, day id,
--       subscription id, resource type, node id, the hour of the day ("HH").
-- Returns {0} for an expired pair (taken off the sets), {2, removed} when
-- there was nothing to move, {1, up, down, clamped} for a move (clamped:
-- how many sums over everyone's traffic stayed at their maximum),
-- {3, up, down, key} when the subscription's own counters could not take
-- the bytes (key '') or its bucket holds another kind or a value that is
-- not a counter (key: the bucket): the move is refused, and the pair taken
-- out of the staging and of the staged sum so that no flush tries it
-- again; and {4} when the staging key holds another kind (no pair): it is
-- taken off the sets. A day to be built whose hour sets lack their mark
-- answers HOURSETS (traffic.lua), nothing written.

local pair = redis.pcall('HMGET', KEYS[1], 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
if failed(pair) or (not pair[1] and not pair[2]) then
  set_write('SREM', KEYS[2], ARGV[1])
  set_write('SREM', KEYS[5], ARGV[1])
  return failed(pair) and {4} or {0}
end
local up, down = count(pair[1] or nil), count(pair[2] or nil)
local moved_up, moved_down = count(pair[3] or nil), count(pair[4] or nil)
local du, dd = minus(up, moved_up), minus(down, moved_down)
if du == '0' and dd == '0' then
  if up ~= moved_up or down ~= moved_down then return {2, 0} end
  set_write('SREM', KEYS[2], ARGV[1])
  set_write('SREM', KEYS[5], ARGV[1])
  return {2, 1}
end

local staged = read_staged(staged_keys(ARGV[1]))
local mode, bucket_up, bucket_down = raise_check(redis.pcall('HMGET', KEYS[3], 'upload', 'download'), du, dd)
local refused = mode == 'kind' and KEYS[3] or mode == 'range' and ''
local day = not refused and raise_day(ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[9], du, dd)
if day and day.unmarked then return hour_sets_answer({day.unmarked}) end
if not refused and not day then refused = '' end

-- The pair, once its bytes are moved (or refused): nothing left in it.
if staged and staged.drop then
  drop_staged(staged)
elseif staged and staged.live then
  redis.call('HSET', staged.sum, 'upload', minus(staged.up, du), 'download', minus(staged.down, dd))
  redis.call('ZREM', staged.due, ARGV[1])
end
redis.call('HSET', KEYS[1], 'last_flushed_upload', up, 'last_flushed_download', down)
redis.call('EXPIRE', KEYS[1], ARGV[3])
set_write('SREM', KEYS[2], ARGV[1])
set_write('SREM', KEYS[5], ARGV[1])
if refused then return {3, du, dd, refused} end

raise_write(KEYS[3], mode, du, dd, bucket_up, bucket_down)
redis.call('EXPIRE', KEYS[3], ARGV[4])
set_write('SADD', KEYS[4], ARGV[2])
redis.call('EXPIRE', KEYS[4], ARGV[4])
write_raised_day(day)
return {1, du, dd, day.clamped}
