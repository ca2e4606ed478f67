-- Deletes every bucket of the hour and the set, taking them off their
-- day's sums; returns how many buckets the set listed. A set without its
-- mark answers HOURSETS (traffic.lua), nothing written.
-- KEYS: the hour's active set. ARGV: the day id.

local p = new_plan()
local members = p:members(KEYS[1])
if not hour_set_marked(p, KEYS[1], ARGV[1]) then return unmarked_answer(p) or p:commit() end
local buckets = 0
for _, key in ipairs(members) do
  if not hour_set_note(key) then
    local v = p:fields(key, 'upload', 'download')
    if v[1] or v[2] then lower_day(p, ARGV[1], key, v[1], v[2]) end
    p:del(key)
    buckets = buckets + 1
  end
end
p:del(KEYS[1])
return p:commit(buckets)
