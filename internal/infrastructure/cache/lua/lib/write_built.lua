--: needs send stamp day replace
-- Writes: a built day in place of every sum it had, with its version
-- (`changes`: its change count, '0' for a build alone); a sum that held
-- another kind is named as replaced.
local function write_built(d, changes)
  for key in pairs(d.bad) do replace(key) end
  for i = 1, #d.dels, 1000 do redis.call('DEL', unpack(d.dels, i, math.min(#d.dels, i + 999))) end
  for key, values in pairs(d.values) do
    local words = {}
    for field, value in pairs(values) do
      words[#words + 1] = field
      words[#words + 1] = value
    end
    send('HSET', key, words)
    redis.call('EXPIRE', key, DAY_TTL)
  end
  for set, members in pairs(d.members) do
    local words = {}
    for member in pairs(members) do words[#words + 1] = member end
    send('SADD', set, words)
    redis.call('EXPIRE', set, DAY_TTL)
  end
  local version = day_key(d.day, 'version')
  local words = {DAY_BUILT, server_stamp(), DAY_CHANGES, changes, DAY_HOURS_MARK, '1'}
  for id in pairs(d.named) do
    words[#words + 1] = DAY_SUB_MARK .. id
    words[#words + 1] = '1'
  end
  send('HSET', version, words)
  redis.call('EXPIRE', version, DAY_TTL)
end
