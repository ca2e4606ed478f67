--: needs stage_pair
-- An increment of one staged pair without a writer's guard, in one step
-- with the staged sum.
-- KEYS: staging hash, active set, the subscription's index.
-- ARGV: upload, download ("0" adds nothing), staging TTL.
-- Returns 1, or -2 when the pair's counters or its staged sum could not
-- take the bytes (nothing is written then); an applied write that replaced
-- keys, {1, replaced}: the keys found of another kind (or with a field
-- that was no counter) and written anew as ours (README.md).

local fate = stage_pair(KEYS[1], KEYS[3], ARGV[1], ARGV[2], KEYS[2], ARGV[3])
if fate then return -2 end
if replaced[1] then return {1, replaced} end
return 1
