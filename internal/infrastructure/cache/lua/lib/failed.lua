-- Whether a redis.pcall answered an error: the key holds another kind.
local function failed(r)
  return type(r) == 'table' and r.err ~= nil
end
