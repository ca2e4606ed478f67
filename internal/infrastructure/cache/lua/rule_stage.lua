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
-- traffic stayed at their maximum), {0} already applied, {-1} expired, or
-- {-2} when the rule's counters or the subscription's could not take the
-- bytes: nothing is written. A share whose day is to be built from hour
-- sets without their mark answers HOURSETS (traffic.lua), nothing written.

local p = new_plan()
local guarded = ARGV[5] ~= ''
if guarded and applied(p, KEYS[3], ARGV[9], ARGV[5]) then return p:commit({0}) end
if past(ARGV[8]) then return p:commit({-1}) end
if not p:get(KEYS[1], 'gen') then p:hset(KEYS[1], 'gen', ARGV[7]) end
p:raise(KEYS[1], 'upload', ARGV[1])
p:raise(KEYS[1], 'download', ARGV[2])
p:expire(KEYS[1], ARGV[3])
p:sadd(KEYS[2], ARGV[4])
if #KEYS > 3 then
  raise_bucket(p, KEYS[4], KEYS[5], ARGV[10], ARGV[11], ARGV[12], ARGV[13], ARGV[14], ARGV[15], ARGV[4], ARGV[16])
  local unmarked = unmarked_answer(p)
  if unmarked then return unmarked end
end
if guarded then
  p:hset(KEYS[3], ARGV[9], ARGV[5])
  p:expire(KEYS[3], ARGV[6])
end
if p.refused and not p.bad then return {-2} end
return p:commit({1, p.clamped})
