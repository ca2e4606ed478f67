-- An increment of one staged pair that a writer may send again: applied
-- only when its sequence is above the last one applied for that writer and
-- pair.
-- KEYS: staging hash, active set, writer hash, the subscription's index.
-- ARGV: upload, download ("0" adds nothing), staging TTL, staging key,
--       sequence, writer TTL.
-- Returns 1 applied, 0 already applied, or -2 when the pair's counters or
-- its staged sum could not take the bytes: nothing is written.

local p = new_plan()
if applied(p, KEYS[3], ARGV[4], ARGV[5]) then return p:commit(0) end
stage_pair(p, KEYS[1], ARGV[1], ARGV[2], ARGV[3], KEYS[2], KEYS[4])
if p.refused and not p.bad then return -2 end
p:hset(KEYS[3], ARGV[4], ARGV[5])
p:expire(KEYS[3], ARGV[6])
return p:commit(1)
