-- Raises one bucket of the current hour and its day's sums in one step.
-- KEYS: bucket, the hour's active set.
-- ARGV: upload, download ("0" adds nothing), TTL, day id, subscription id,
--       resource type, resource id, the hour of the day ("HH").
-- Returns {1, clamped} (clamped: how many sums over everyone's traffic
-- stayed at their maximum), or {0} when the subscription's own counters
-- could not take the bytes: nothing is written. A day to be built whose
-- hour sets lack their mark answers HOURSETS (traffic.lua), nothing
-- written.

local p = new_plan()
ensure_day(p, ARGV[4], ARGV[5])
local unmarked = unmarked_answer(p)
if unmarked then return unmarked end
p:raise(KEYS[1], 'upload', ARGV[1])
p:raise(KEYS[1], 'download', ARGV[2])
p:expire(KEYS[1], ARGV[3])
p:sadd(KEYS[2], KEYS[1])
p:expire(KEYS[2], ARGV[3])
raise_day(p, ARGV[4], ARGV[5], ARGV[6], ARGV[7], ARGV[1], ARGV[2], ARGV[8])
if p.refused and not p.bad then return {0} end
return p:commit({1, p.clamped})
