-- Returns key, upload, download for every non-empty bucket of the hour (a
-- missing field as "0"), then deletes every bucket and the set, taking
-- them off their day's sums.
-- KEYS: the hour's active set. ARGV: the day id.

local p = new_plan()
local out = {}
for _, key in ipairs(p:members(KEYS[1])) do
  local v = p:fields(key, 'upload', 'download')
  if v[1] or v[2] then
    out[#out + 1] = key
    out[#out + 1] = v[1] or '0'
    out[#out + 1] = v[2] or '0'
    lower_day(p, ARGV[1], key, v[1], v[2])
  end
  p:del(key)
end
p:del(KEYS[1])
return p:commit(out)
