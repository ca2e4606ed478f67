--: needs past guard raise_check raise_write set_write hour_sets raise_day
-- An increment of one rule's staged counters and, for a rule of a
-- subscription, of the subscription's share of those bytes in the rule's
-- hour bucket with its day's sums: both in one step, or neither. A guarded
-- write is applied once per writer and guard field (the rule, or the rule
-- and the subscription charged); the guard comes before the deadline: a
-- write applied in time is "already applied" whenever it comes again; one
-- that comes late writes nothing.
-- KEYS: rule hash, active set, writer hash; with a share, its bucket and
--       the bucket's hour set.
-- ARGV: upload, download ("0" adds nothing), TTL, rule id, sequence ("" for
--       an unguarded write), writer TTL, a fresh generation for a new hash,
--       deadline (Unix ms on Redis's clock, '' for none), the guard field;
--       with a share: its upload, download, the bucket's TTL, day id,
--       subscription id, resource type, the hour of the day ("HH").
-- Returns {1, clamped} applied (clamped: how many sums over everyone's
-- traffic stayed at their maximum), {0} already applied, {-1} expired,
-- {-2} when the rule's counters or the subscription's could not take the
-- bytes, or {-3} when the rule's hash, the writer's or the share's bucket
-- holds another kind or a value that is not a counter: nothing is written
-- then. A share whose day is to be built from hour sets without their mark
-- answers HOURSETS (traffic.lua), nothing written.

local guarded = ARGV[5] ~= ''
if guarded then
  local seen = applied(redis.pcall('HGET', KEYS[3], ARGV[9]), ARGV[5])
  if seen == nil then return {-3} end
  if seen then return {0} end
end
if past(ARGV[8]) then return {-1} end
local v = redis.pcall('HMGET', KEYS[1], 'upload', 'download', 'gen')
local mode, up, down = raise_check(v, ARGV[1], ARGV[2])
if mode == 'kind' then return {-3} end
if mode == 'range' then return {-2} end
local share, share_mode, share_up, share_down
if #KEYS > 3 then
  share_mode, share_up, share_down =
    raise_check(redis.pcall('HMGET', KEYS[4], 'upload', 'download'), ARGV[10], ARGV[11])
  if share_mode == 'kind' then return {-3} end
  if share_mode == 'range' then return {-2} end
  share = raise_day(ARGV[13], ARGV[14], ARGV[15], ARGV[4], ARGV[16], ARGV[10], ARGV[11])
  if not share then return {-2} end
  if share.unmarked then return hour_sets_answer({share.unmarked}) end
end

if not v[3] then redis.call('HSET', KEYS[1], 'gen', ARGV[7]) end
raise_write(KEYS[1], mode, ARGV[1], ARGV[2], up, down)
redis.call('EXPIRE', KEYS[1], ARGV[3])
set_write('SADD', KEYS[2], ARGV[4])
local clamped = 0
if share then
  raise_write(KEYS[4], share_mode, ARGV[10], ARGV[11], share_up, share_down)
  redis.call('EXPIRE', KEYS[4], ARGV[12])
  set_write('SADD', KEYS[5], KEYS[4])
  redis.call('EXPIRE', KEYS[5], ARGV[12])
  write_raised_day(share)
  clamped = share.clamped
end
if guarded then
  redis.call('HSET', KEYS[3], ARGV[9], ARGV[5])
  redis.call('EXPIRE', KEYS[3], ARGV[6])
end
return {1, clamped}
