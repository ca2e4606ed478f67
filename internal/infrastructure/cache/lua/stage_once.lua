--: needs guard write_guards stage_pair answer
-- An increment of one staged pair that a writer may send again: applied
-- only when its sequence is above the last one applied for that writer and
-- pair.
-- KEYS: staging hash, active set, writer hash, the subscription's index.
-- ARGV: upload, download ("0" adds nothing), staging TTL, staging key,
--       sequence, writer TTL.
-- Answers (lib/answer.lua) 'applied', 'already' applied, or 'refused' when
-- the pair's counters or its staged sum could not take the bytes (nothing
-- is written then); the bare code where no key was replaced (README.md):
-- the websocket's every write takes this script. A writer hash so replaced
-- guards nothing it guarded before: a copy of an earlier write sent again
-- is applied again.

local last = redis.pcall('HGET', KEYS[3], ARGV[4])
local seen, lost = applied(last, ARGV[5])
if seen then return 0 end
local fate = stage_pair(KEYS[1], KEYS[4], ARGV[1], ARGV[2], KEYS[2], ARGV[3])
if fate then return -2 end
write_guards(KEYS[3], ARGV[4], ARGV[5], ARGV[6], failed(last), lost)
if replaced[1] then return answer('applied') end
return 1
