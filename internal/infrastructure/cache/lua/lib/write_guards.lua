--: needs replace anew
-- Writes: the writer's guard `seq` for each of `fields`, the pairs or rules
-- this call applied, into the writer's hash, which then lives ttl
-- seconds; a hash of another kind (`other`) is replaced first, and one
-- whose guards were not all ours (`lost`) named. The one policy of every
-- guarded script: a write refused for its range wrote nothing and leaves
-- no guard, so sent again it is judged again, and applied at most once.
-- Without a field applied, nothing is written.
local function write_guards(writer, fields, seq, ttl, other, lost)
  if not fields[1] then return end
  if other then
    replace(writer)
  elseif lost then
    anew(writer)
  end
  local words = {}
  for i, field in ipairs(fields) do
    words[2 * i - 1] = field
    words[2 * i] = seq
  end
  for i = 1, #words, 1000 do redis.call('HSET', writer, unpack(words, i, math.min(#words, i + 999))) end
  redis.call('EXPIRE', writer, ttl)
end
