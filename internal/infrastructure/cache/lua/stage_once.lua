--: needs guard stage_pair
-- An increment of one staged pair that a writer may send again: applied
-- only when its sequence is above the last one applied for that writer and
-- pair.
-- KEYS: staging hash, active set, writer hash, the subscription's index.
-- ARGV: upload, download ("0" adds nothing), staging TTL, staging key,
--       sequence, writer TTL.
-- Returns 1 applied, 0 already applied, -2 when the pair's counters or its
-- staged sum could not take the bytes, or -3 when a key of the pair's own
-- (its hash, the writer's) holds another kind or a value that is not a
-- counter: nothing is written then.

local seen = applied(redis.pcall('HGET', KEYS[3], ARGV[4]), ARGV[5])
if seen == nil then return -3 end
if seen then return 0 end
local fate = stage_pair(KEYS[1], KEYS[4], ARGV[1], ARGV[2], KEYS[2], ARGV[3])
if fate then return fate == 'kind' and -3 or -2 end
redis.call('HSET', KEYS[3], ARGV[4], ARGV[5])
redis.call('EXPIRE', KEYS[3], ARGV[6])
return 1
