--: needs count minus plus failed replace stamp day clamp_mark
-- Taking buckets that are being deleted off their day's sums, when those
-- are whole; a sum back at 0 goes, a sum held at its maximum stays. A sum
-- of another kind, or one that is not a counter, is replaced. A day found
-- not whole, or made so, loses its version: the sums it still has count
-- the deleted buckets, so every read and raise builds it again from the
-- buckets left.

-- Reads: the day's version and marks, for lower_day.
local function new_lowering(day)
  local l = {day = day, values = {}, bad = {}, changed = false}
  local v = redis.pcall('HMGET', day_key(day, 'version'), DAY_HOURS_MARK, DAY_CHANGES)
  l.whole = not failed(v) and v[1]
  if failed(v) then l.bad[day_key(day, 'version')] = true end
  if l.whole then l.changes = v[2] or nil end
  for _, kind in ipairs({'total', 'subs', 'resources'}) do
    local key = day_key(day, kind)
    local h = redis.pcall('HMGET', key, DAY_MARK)
    if failed(h) then
      l.bad[key] = true
      l.whole = false
    elseif not h[1] then
      l.whole = false
    end
  end
  return l
end

-- Reads: `by` taken off a sum's field (its value and its mark read once).
local function lower_sum(l, key, field, by)
  if by == '0' or l.bad[key] then return end
  local values = l.values[key]
  if not values then
    values = {}
    l.values[key] = values
  end
  if values[field] == nil then
    local h = redis.pcall('HMGET', key, field, clamp_mark(field))
    local now = not failed(h) and counter(h[1] or nil)
    if not now then
      l.bad[key] = true
      l.values[key] = nil
      return
    end
    if h[2] then
      values[field] = false
    else
      values[field] = now
    end
  end
  if values[field] then
    values[field] = minus(values[field], by)
    l.changed = true
  end
end

-- Reads: a bucket's bytes taken off its day's sums.
local function lower_day(l, key, up, down)
  local sub, rtype, res = string.match(key, BUCKET_PATTERN)
  if not sub or not l.whole then return end
  up, down = count(up), count(down)
  local hh = string.match(key, BUCKET_HOUR)
  local day = l.day
  local sums = {{day_key(day, 'total'), rtype}, {day_key(day, 'resources'), rtype .. ':' .. res},
                {day_key(day, 'subs'), sub .. ':' .. rtype}}
  if hh then sums[4] = {hour_sums(day, sub), hh .. ':' .. rtype} end
  for _, s in ipairs(sums) do
    lower_sum(l, s[1], s[2] .. ':upload', up)
    lower_sum(l, s[1], s[2] .. ':download', down)
  end
end

-- Writes: the lowered sums, and the change of the day's version.
local function write_lowered(l)
  for key in pairs(l.bad) do replace(key) end
  if not l.whole or next(l.bad) then
    redis.call('DEL', day_key(l.day, 'version'))
    return
  end
  for key, values in pairs(l.values) do
    for field, value in pairs(values) do
      if value == '0' then
        redis.call('HDEL', key, field)
      elseif value then
        redis.call('HSET', key, field, value)
      end
    end
  end
  if not l.changed then return end
  local version = day_key(l.day, 'version')
  local changes, over = counter(l.changes), true
  if changes then changes, over = plus(changes, '1') end
  if over then
    redis.call('HSET', version, DAY_CHANGES, '0', DAY_BUILT, server_stamp())
  else
    redis.call('HSET', version, DAY_CHANGES, changes)
  end
  redis.call('EXPIRE', version, DAY_TTL)
end
