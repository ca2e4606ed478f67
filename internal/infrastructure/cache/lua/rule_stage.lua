--: needs past guard raise_check raise_write set_add
-- An increment of one rule's staged counters. A guarded write is applied
-- once per writer and sequence; the guard comes before the deadline: a
-- write applied in time is "already applied" whenever it comes again; one
-- that comes late writes nothing.
-- KEYS: rule hash, active set, writer hash.
-- ARGV: upload, download ("0" adds nothing), TTL, rule id, sequence ("" for
--       an unguarded write), writer TTL, a fresh generation for a new hash,
--       deadline (Unix ms on Redis's clock, '' for none).
-- Returns 1 applied, 0 already applied, -1 expired, -2 when the rule's
-- counters could not take the bytes, or -3 when the rule's hash or the
-- writer's holds another kind or a value that is not a counter: nothing is
-- written then.

local guarded = ARGV[5] ~= ''
if guarded then
  local seen = applied(redis.pcall('HGET', KEYS[3], ARGV[4]), ARGV[5])
  if seen == nil then return -3 end
  if seen then return 0 end
end
if past(ARGV[8]) then return -1 end
local v = redis.pcall('HMGET', KEYS[1], 'upload', 'download', 'gen')
local mode, up, down = raise_check(v, ARGV[1], ARGV[2])
if mode == 'kind' then return -3 end
if mode == 'range' then return -2 end

if not v[3] then redis.call('HSET', KEYS[1], 'gen', ARGV[7]) end
raise_write(KEYS[1], mode, ARGV[1], ARGV[2], up, down)
redis.call('EXPIRE', KEYS[1], ARGV[3])
set_add(KEYS[2], ARGV[4])
if guarded then
  redis.call('HSET', KEYS[3], ARGV[4], ARGV[5])
  redis.call('EXPIRE', KEYS[3], ARGV[6])
end
return 1
