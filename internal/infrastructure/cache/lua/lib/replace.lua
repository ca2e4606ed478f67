--: needs replaced
-- Writes: a key found of another kind, deleted (and then written as ours,
-- or left as lost), and named.
local function replace(key)
  redis.call('DEL', key)
  replaced[#replaced + 1] = key
  redis.log(redis.LOG_WARNING, 'traffic: ' .. key .. ' held another kind of value and was replaced')
end
