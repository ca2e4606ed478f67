--: needs stage
-- An increment of one staged pair without a writer's guard, in one step
-- with the staged sum.
-- KEYS: staging hash, active set, the subscription's index.
-- ARGV: upload, download ("0" adds nothing), staging TTL.
-- Returns 1, -2 when the pair's counters or its staged sum could not take
-- the bytes, or -3 when the pair's hash holds another kind or a value that
-- is not a counter: nothing is written then.

local s = read_staged(staged_keys(KEYS[1]))
if s and (#ARGV[1] > 15 or #ARGV[2] > 15) then s.small = false end
local fate, mode, new_up, new_down, exists = check_pair(KEYS[1], ARGV[1], ARGV[2], s)
if fate then return fate == 'kind' and -3 or -2 end

write_pair(KEYS[1], KEYS[3], ARGV[1], ARGV[2], mode, new_up, new_down, exists, s, KEYS[2], ARGV[3])
if s then finish_staged(s) end
return 1
