--: needs failed is_member day
-- Reads: whether the day's sums are whole (and, given a subscription, its
-- own sums of the day too).
local function day_whole(day, sub)
  local v = redis.pcall('HMGET', day_key(day, 'version'), DAY_HOURS_MARK, DAY_SUB_MARK .. (sub or ''))
  if failed(v) or not v[1] then return false end
  for _, kind in ipairs({'total', 'subs', 'resources'}) do
    local h = redis.pcall('HMGET', day_key(day, kind), DAY_MARK)
    if failed(h) or not h[1] then return false end
  end
  if not sub or not v[2] then return true end
  local h = redis.pcall('HMGET', hour_sums(day, sub), DAY_MARK)
  return not failed(h) and h[1] and is_member(day_key(day, 'sub:' .. sub), DAY_MARK)
end
