--: needs guard write_guards stage_pair
-- An increment of one staged pair that a writer may send again: applied
-- only when its sequence is above the last one applied for that writer and
-- pair.
-- KEYS: staging hash, active set, writer hash, the subscription's index.
-- ARGV: upload, download ("0" adds nothing), staging TTL, staging key,
--       sequence, writer TTL.
-- Returns 1 applied, 0 already applied, or -2 when the pair's counters or
-- its staged sum could not take the bytes (nothing is written then); an
-- applied write that replaced keys, {1, replaced}: the keys found of
-- another kind (or with a field that was no counter) and written anew as
-- ours (README.md). A writer hash so replaced guards nothing it guarded
-- before: a copy of an earlier write sent again is applied again. (A bare
-- code where nothing was replaced: the websocket's every write takes this
-- script, and a reply of one integer costs Redis least.)

local last = redis.pcall('HGET', KEYS[3], ARGV[4])
local seen, lost = applied(last, ARGV[5])
if seen then return 0 end
local fate = stage_pair(KEYS[1], KEYS[4], ARGV[1], ARGV[2], KEYS[2], ARGV[3])
if fate then return -2 end
write_guards(KEYS[3], {ARGV[4]}, ARGV[5], ARGV[6], failed(last), lost)
if replaced[1] then return {1, replaced} end
return 1
