-- Returns key, upload, download for every non-empty bucket of the hour (a
-- missing field as "0"), then deletes every bucket and the set, taking
-- them off their day's sums. A set without its mark answers HOURSETS
-- (traffic.lua), nothing written.
-- KEYS: the hour's active set. ARGV: the day id.

local p = new_plan()
local out = {}
local members = p:members(KEYS[1])
if not hour_set_marked(p, KEYS[1], ARGV[1]) then return unmarked_answer(p) or p:commit() end
for _, key in ipairs(members) do
  if not hour_set_note(key) then
    local v = p:fields(key, 'upload', 'download')
    if v[1] or v[2] then
      out[#out + 1] = key
      out[#out + 1] = v[1] or '0'
      out[#out + 1] = v[2] or '0'
      lower_day(p, ARGV[1], key, v[1], v[2])
    end
    p:del(key)
  end
end
p:del(KEYS[1])
return p:commit(out)
