--: needs failed hour_sets hour_set_note lower_day
-- Returns key, upload, download for every non-empty bucket of the hour (a
-- missing field as "0"), then deletes every bucket and the set, taking
-- them off their day's sums. A set without its mark answers HOURSETS
-- (traffic.lua), nothing written.
-- KEYS: the hour's active set. ARGV: the day id.

-- A set of another kind lists nothing: the script fails (nothing written)
-- rather than leave the hour's buckets unknown.
local buckets = {}
for _, member in ipairs(redis.call('SMEMBERS', KEYS[1])) do
  if not hour_set_note(member) then buckets[#buckets + 1] = member end
end
if redis.call('SISMEMBER', KEYS[1], HOUR_MARK) == 0 then return hour_sets_answer({ARGV[1]}) end
local day = new_lowering(ARGV[1])
local out = {}
for _, key in ipairs(buckets) do
  local v = redis.pcall('HMGET', key, 'upload', 'download')
  if not failed(v) and (v[1] or v[2]) then
    out[#out + 1] = key
    out[#out + 1] = v[1] or '0'
    out[#out + 1] = v[2] or '0'
    lower_day(day, key, v[1] or nil, v[2] or nil)
  end
end

write_lowered(day)
for i = 1, #buckets, 1000 do redis.call('DEL', unpack(buckets, i, math.min(#buckets, i + 999))) end
redis.call('DEL', KEYS[1])
return out
