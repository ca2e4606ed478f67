--: needs count minus raise_check raise_write set_write replace read_staged drop_staged restore raise_day answer
-- Moves what one staged pair gained since its last move into an hour
-- bucket, with the bucket's day sums and the subscription's staged sum, in
-- one step: the move happens whole or not at all.
-- KEYS: staging hash, staging active set, hour bucket, hour active set,
--       the subscription's index.
-- ARGV: staging key, bucket key, staging TTL, bucket TTL, day id,
--       subscription id, resource type, node id, the hour of the day ("HH").
-- Answers (lib/answer.lua) 'gone' for an expired pair, or a staging key
-- of another kind (replaced: no pair), taken off the sets; 'unchanged'
-- when there was nothing to move; 'applied' with the sums clamped and the
-- bytes for a move; 'refused' with the bytes when the subscription's own
-- counters could not take them: the move is refused, and the pair taken out of the staging and of the staged sum so
-- that no flush tries it again. A bucket of another kind refuses nothing:
-- it is replaced and raised, and its day built again from its buckets by
-- the next read (unbuild_day). A day to be built whose hour sets lack their
-- mark answers RESTORE (lib/restore.lua), nothing written.

local pair = redis.pcall('HMGET', KEYS[1], 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
if failed(pair) or (not pair[1] and not pair[2]) then
  -- A key of another kind is no pair, but the staged sum may still count
  -- the pair it took the place of: the sum goes, and the next read builds
  -- it.
  local staged = failed(pair) and read_staged(staged_keys(ARGV[1]))
  if failed(pair) then replace(KEYS[1]) end
  if staged then drop_staged(staged) end
  set_write('SREM', KEYS[2], ARGV[1])
  set_write('SREM', KEYS[5], ARGV[1])
  return answer('gone')
end
local up, down = count(pair[1] or nil), count(pair[2] or nil)
local moved_up, moved_down = count(pair[3] or nil), count(pair[4] or nil)
local du, dd = minus(up, moved_up), minus(down, moved_down)
if du == '0' and dd == '0' then
  if up ~= moved_up or down ~= moved_down then return answer('unchanged') end
  set_write('SREM', KEYS[2], ARGV[1])
  set_write('SREM', KEYS[5], ARGV[1])
  return answer('unchanged')
end

local staged = read_staged(staged_keys(ARGV[1]))
local mode, bucket_up, bucket_down, fix =
  raise_check(redis.pcall('HMGET', KEYS[3], 'upload', 'download'), du, dd, KEYS[3])
local refused = mode == 'range'
local day = not refused and raise_day(ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[9], du, dd)
if day and day.unmarked then return restore_answer({day.unmarked}) end
if not day then refused = true end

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
if refused then return answer('refused', 0, nil, du, dd) end

raise_write(KEYS[3], mode, du, dd, bucket_up, bucket_down, fix)
redis.call('EXPIRE', KEYS[3], ARGV[4])
set_write('SADD', KEYS[4], ARGV[2])
redis.call('EXPIRE', KEYS[4], ARGV[4])
write_raised_day(day)
if fix then unbuild_day(ARGV[5]) end
return answer('applied', day.clamped, nil, du, dd)
