--: needs failed replace
-- Writes: the member into the set (verb SADD) or out of it (SREM); a set
-- of another kind is written anew, or goes. The set's kind is checked by
-- this write itself: one answered WRONGTYPE (through redis.pcall) wrote
-- nothing, and DEL and SADD then cannot fail. Any other error (Redis full,
-- or refusing writes) comes only at a script's first write, when nothing
-- is written yet, and ends it.
local function set_write(verb, key, member)
  local r = redis.pcall(verb, key, member)
  if not failed(r) then return end
  if string.sub(r.err, 1, 9) ~= 'WRONGTYPE' then error(r) end
  replace(key)
  if verb == 'SADD' then redis.call('SADD', key, member) end
end
