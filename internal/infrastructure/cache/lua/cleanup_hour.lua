--: needs failed lower_day
-- Deletes every bucket of the hour and the set, taking them off their
-- day's sums; returns how many members the set had.
-- KEYS: the hour's active set. ARGV: the day id.

-- A set of another kind lists nothing: the script fails (nothing written)
-- rather than leave the hour's buckets unknown.
local members = redis.call('SMEMBERS', KEYS[1])
local day = new_lowering(ARGV[1])
for _, key in ipairs(members) do
  local v = redis.pcall('HMGET', key, 'upload', 'download')
  if not failed(v) and (v[1] or v[2]) then lower_day(day, key, v[1] or nil, v[2] or nil) end
end

write_lowered(day)
for i = 1, #members, 1000 do redis.call('DEL', unpack(members, i, math.min(#members, i + 999))) end
redis.call('DEL', KEYS[1])
return #members
