-- Deletes every bucket of the hour and the set, taking them off their
-- day's sums; returns how many members the set had.
-- KEYS: the hour's active set. ARGV: the day id.

local p = new_plan()
local members = p:members(KEYS[1])
for _, key in ipairs(members) do
  local v = p:fields(key, 'upload', 'download')
  if v[1] or v[2] then lower_day(p, ARGV[1], key, v[1], v[2]) end
  p:del(key)
end
p:del(KEYS[1])
return p:commit(#members)
