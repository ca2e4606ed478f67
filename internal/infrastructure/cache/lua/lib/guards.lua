--: needs guard
-- Reads: the writer's guards of fields `names`, one HMGET per thousand:
-- each as HGET would answer it, for applied; and whether the writer's hash
-- holds another kind (write_guards then replaces it).
local function read_guards(writer, names)
  local last, other = {}, false
  for i = 1, #names, 1000 do
    local top = math.min(#names, i + 999)
    local part = redis.pcall('HMGET', writer, unpack(names, i, top))
    other = other or failed(part)
    for n = i, top do
      if failed(part) then
        last[n] = part
      else
        last[n] = part[n - i + 1]
      end
    end
  end
  return last, other
end
