--: needs counter small failed staged_keys
-- Reads: a subscription's staged sum (keys `sum` and `due`, staged_keys'
-- answer for one of its pairs) as a raise or a move finds it: {sum, due,
-- up, down (digits), small (both below 10^15)}, `live` when it is kept and
-- whole, `drop` when it must go (no "whole" in its due set, a key of
-- another kind, a value that is not a counter). Nil without keys (a
-- staging key that names no subscription).
local function read_staged(sum, due)
  if not sum then return nil end
  local s = {sum = sum, due = due}
  local v = redis.pcall('HMGET', sum, 'upload', 'download')
  if failed(v) then
    s.drop, s.bad_sum = true, true
    return s
  end
  if not v[1] and not v[2] then return s end
  local whole = redis.pcall('ZSCORE', due, 'whole')
  local a, b = v[1] or nil, v[2] or nil
  s.small = small(a) and small(b)
  if s.small then
    s.up, s.down = a or '0', b or '0'
  else
    s.up, s.down = counter(a), counter(b)
  end
  if failed(whole) then
    s.drop, s.bad_due = true, true
  elseif not s.up or not s.down then
    s.drop, s.bad_sum = true, true
  elseif not whole then
    s.drop = true
  else
    s.live = true
  end
  return s
end
