--: needs replace anew
-- Writes: the writer's guard `seq` for each of `fields`, the pairs or rules
-- this call applied (a list, or one field alone: the websocket's every
-- write names one, and a list costs Redis two tables a call), into the
-- writer's hash, which then lives ttl
-- seconds; a hash of another kind (`other`) is replaced first, and one
-- whose guards were not all ours (`lost`) named. The one policy of every
-- guarded script: a write refused for its range wrote nothing and leaves
-- no guard, so sent again it is judged again, and applied at most once.
-- Without a field applied, nothing is written.
local function write_guards(writer, fields, seq, ttl, other, lost)
  local one = type(fields) == 'string'
  if not one and not fields[1] then return end
  if other then
    replace(writer)
  elseif lost then
    anew(writer)
  end
  if one then
    redis.call('HSET', writer, fields, seq)
  else
    local words = {}
    for i, field in ipairs(fields) do
      words[2 * i - 1] = field
      words[2 * i] = seq
    end
    for i = 1, #words, 1000 do redis.call('HSET', writer, unpack(words, i, math.min(#words, i + 999))) end
  end
  redis.call('EXPIRE', writer, ttl)
end
