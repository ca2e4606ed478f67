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
raise_bucket(p, KEYS[1], KEYS[2], ARGV[1], ARGV[2], ARGV[3], ARGV[4], ARGV[5], ARGV[6], ARGV[7], ARGV[8])
local unmarked = unmarked_answer(p)
if unmarked then return unmarked end
if p.refused and not p.bad then return {0} end
return p:commit({1, p.clamped})
