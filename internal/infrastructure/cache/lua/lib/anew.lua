--: needs replaced
-- Writes: a hash of ours whose field that was no counter (or no sequence)
-- is being set anew, named.
local function anew(key)
  replaced[#replaced + 1] = key
  redis.log(redis.LOG_WARNING, 'traffic: ' .. key .. ' held a field that was not ours, set anew')
end
