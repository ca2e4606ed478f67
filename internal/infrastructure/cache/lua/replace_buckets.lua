--: needs replace unbuild_day answer
-- Hour buckets a read found holding another kind of value, replaced: each
-- that still holds one (a raise may have written it anew since) is deleted,
-- which leaves it an empty bucket of ours, as every read already counted
-- it; its hour's set goes on listing it. Its day loses its version
-- (unbuild_day): the day's sums may still count what it held before it was
-- overwritten.
-- KEYS: the buckets. ARGV: the day id of each.
-- Answers (lib/answer.lua) 'applied' with the keys replaced.

local found = {}
for i, key in ipairs(KEYS) do
  local kind = redis.call('TYPE', key).ok
  if kind ~= 'hash' and kind ~= 'none' then found[#found + 1] = i end
end

for _, i in ipairs(found) do
  replace(KEYS[i])
  unbuild_day(ARGV[i])
end
return answer('applied')
