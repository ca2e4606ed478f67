--: needs failed day build_day
-- Reads: the subscription's hour sums of the day as HGETALL gives them;
-- where the day must be built first, its build too (for write_built), or
-- nil when its hour sets lack their mark.
local function day_hours(day, sub)
  local v = redis.pcall('HMGET', day_key(day, 'version'), DAY_HOURS_MARK, DAY_SUB_MARK .. sub)
  if not failed(v) and v[1] then
    -- Read either way: a read costs the same whatever the subscription's
    -- traffic.
    local h = redis.pcall('HGETALL', hour_sums(day, sub))
    if not v[2] then return {} end
    if not failed(h) then
      for i = 1, #h, 2 do
        if h[i] == DAY_MARK then return h end
      end
    end
  end
  local d = build_day(day, sub)
  if not d then return nil end
  local out = {}
  for field, value in pairs(d.values[hour_sums(day, sub)] or {}) do
    out[#out + 1] = field
    out[#out + 1] = value
  end
  return out, d
end
