-- An increment of one staged pair without a writer's guard, in one step
-- with the staged sum.
-- KEYS: staging hash, active set, the subscription's index.
-- ARGV: upload, download ("0" adds nothing), staging TTL.
-- Returns 1, or -2 when the pair's counters or its staged sum could not
-- take the bytes: nothing is written.

local p = new_plan()
stage_pair(p, KEYS[1], ARGV[1], ARGV[2], ARGV[3], KEYS[2], KEYS[3])
if p.refused and not p.bad then return -2 end
return p:commit(1)
