--: needs replace anew
-- Writes: the guards `words` (field, sequence, ...) into the writer's hash,
-- which then lives ttl seconds; a hash of another kind (`other`) is
-- replaced first, and one whose guards were not all ours (`lost`) named.
local function write_guards(writer, words, ttl, other, lost)
  if other then
    replace(writer)
  elseif lost then
    anew(writer)
  end
  for i = 1, #words, 1000 do redis.call('HSET', writer, unpack(words, i, math.min(#words, i + 999))) end
  redis.call('EXPIRE', writer, ttl)
end
