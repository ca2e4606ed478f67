-- Writes: one command per thousand words at most (Lua's stack has a bound).
local function send(verb, key, words)
  for i = 1, #words, 1000 do
    redis.call(verb, key, unpack(words, i, math.min(#words, i + 999)))
  end
end
