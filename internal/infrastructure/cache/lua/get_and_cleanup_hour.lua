--: needs hour_cleanup
-- Returns key, upload, download for every non-empty bucket of the hour (a
-- missing field as "0"), then deletes every bucket and the set, taking
-- them off their day's sums. A set without its mark answers RESTORE
-- (lib/restore.lua), nothing written.
-- KEYS: the hour's active set. ARGV: the day id.

local out = {}
local buckets, day = read_hour(KEYS[1], ARGV[1], function(key, up, down)
  out[#out + 1] = key
  out[#out + 1] = up or '0'
  out[#out + 1] = down or '0'
end)
if not buckets then return restore_answer({ARGV[1]}) end

delete_hour(KEYS[1], buckets, day)
return out
