--: needs hour_cleanup
-- Deletes every bucket of the hour and the set, taking them off their
-- day's sums; returns how many buckets the set listed. A set without its
-- mark answers RESTORE (lib/restore.lua), nothing written.
-- KEYS: the hour's active set. ARGV: the day id.

local buckets, day = read_hour(KEYS[1], ARGV[1])
if not buckets then return restore_answer({ARGV[1]}) end

delete_hour(KEYS[1], buckets, day)
return #buckets
