--: needs stage_pair answer
-- An increment of one staged pair without a writer's guard, in one step
-- with the staged sum.
-- KEYS: staging hash, active set, the subscription's index.
-- ARGV: upload, download ("0" adds nothing), staging TTL.
-- Answers (lib/answer.lua) 'applied', or 'refused' when the pair's counters
-- or its staged sum could not take the bytes (nothing is written then);
-- the bare code where no key was replaced (README.md).

local fate = stage_pair(KEYS[1], KEYS[3], ARGV[1], ARGV[2], KEYS[2], ARGV[3])
if fate then return -2 end
if replaced[1] then return answer('applied') end
return 1
