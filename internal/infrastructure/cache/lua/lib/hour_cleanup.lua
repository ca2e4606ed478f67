--: needs failed restore lower_day
-- Reads: the buckets an hour's set lists (its members but the mark and a
-- restore's token), each taken off a lowering of its day (new_lowering);
-- each(key, up, down) is handed every bucket that holds some, as HMGET
-- found it. Returns the buckets and the lowering, or nil when the set
-- lacks its mark or holds another kind (the script answers
-- restore_answer, and the restore replaces it).
local function read_hour(set, day, each)
  local buckets, marked = {}, false
  local members = redis.pcall('SMEMBERS', set)
  if failed(members) then return nil end
  for _, member in ipairs(members) do
    if member == HOUR_MARK then
      marked = true
    elseif string.sub(member, 1, #HOUR_TOKEN_PREFIX) ~= HOUR_TOKEN_PREFIX then
      buckets[#buckets + 1] = member
    end
  end
  if not marked then return nil end
  local l = new_lowering(day)
  for _, key in ipairs(buckets) do
    local v = redis.pcall('HMGET', key, 'upload', 'download')
    if not failed(v) and (v[1] or v[2]) then
      if each then each(key, v[1] or nil, v[2] or nil) end
      lower_day(l, key, v[1] or nil, v[2] or nil)
    end
  end
  return buckets, l
end

-- Writes: the day's sums lowered, then the hour's buckets and set gone.
local function delete_hour(set, buckets, l)
  write_lowered(l)
  for i = 1, #buckets, 1000 do redis.call('DEL', unpack(buckets, i, math.min(#buckets, i + 999))) end
  redis.call('DEL', set)
end
