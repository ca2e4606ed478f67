--: needs stage_pair
-- An increment of one staged pair without a writer's guard, in one step
-- with the staged sum.
-- KEYS: staging hash, active set, the subscription's index.
-- ARGV: upload, download ("0" adds nothing), staging TTL.
-- Returns 1, -2 when the pair's counters or its staged sum could not take
-- the bytes, or -3 when the pair's hash holds another kind or a value that
-- is not a counter: nothing is written then.

local fate = stage_pair(KEYS[1], KEYS[3], ARGV[1], ARGV[2], KEYS[2], ARGV[3])
if fate then return fate == 'kind' and -3 or -2 end
return 1
