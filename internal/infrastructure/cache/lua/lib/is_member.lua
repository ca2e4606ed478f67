--: needs failed
-- Reads: whether the member is in the set; nil when the key holds another
-- kind.
local function is_member(key, member)
  local r = redis.pcall('SISMEMBER', key, member)
  if failed(r) then return nil end
  return r == 1
end
