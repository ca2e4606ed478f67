-- The server's restore of hour sets that lack their mark (see
-- lib/hour_sets.lua), in steps around its SCAN of their buckets. A restore
-- names itself by a token, a member HOUR_TOKEN_PREFIX<random>: a set that
-- still holds it at the end has not been lost since the restore began, so
-- it lists every bucket raised since then, and the SCAN found those that
-- were there before.
-- ARGV[1] is the step, ARGV[2] the token.
--   begin: KEYS the sets, ARGV[3...] each set's time to live. Puts the
--          token in each set that lacks the mark (a set made so lives its
--          time). Answers per set 1 (to be restored), 0 (it has its mark)
--          or 2 (a key of another kind: it listed nothing a build could
--          trust, so it is deleted, named in Redis's log, and restored as
--          a set that was lost).
--   add:   KEYS one set, ARGV[3] its time to live, ARGV[4...] bucket keys
--          of its hour, added (a set made so lives its time). Answers how
--          many were missing.
--   end:   KEYS the sets. Each set that still holds the token trades it
--          for the mark. Answers per set 1 (marked) or 0 (lost meanwhile:
--          left without the mark).
-- Only members are added, never taken out but the token: a raise during a
-- restore loses nothing.

local step, token = ARGV[1], ARGV[2]

-- What each step finds, read before it writes.
local kinds = {}
for i, key in ipairs(KEYS) do kinds[i] = redis.call('TYPE', key).ok end

if step == 'add' then
  if kinds[1] ~= 'set' and kinds[1] ~= 'none' then return 0 end
  local added = 0
  for i = 4, #ARGV, 1000 do
    added = added + redis.call('SADD', KEYS[1], unpack(ARGV, i, math.min(#ARGV, i + 999)))
  end
  if redis.call('TTL', KEYS[1]) == -1 then redis.call('EXPIRE', KEYS[1], ARGV[3]) end
  return added
end

local out = {}
for i, key in ipairs(KEYS) do
  if kinds[i] ~= 'set' and kinds[i] ~= 'none' then
    out[i] = step == 'begin' and 2 or -1
  elseif step == 'begin' then
    out[i] = (kinds[i] == 'set' and redis.call('SISMEMBER', key, HOUR_MARK) == 1) and 0 or 1
  else
    out[i] = (kinds[i] == 'set' and redis.call('SISMEMBER', key, token) == 1) and 1 or 0
  end
end
for i, key in ipairs(KEYS) do
  if out[i] == 2 then
    redis.call('DEL', key)
    redis.log(redis.LOG_WARNING, 'traffic: ' .. key .. ' held another kind of value and was replaced')
    kinds[i] = 'none'
  end
  if out[i] >= 1 then
    if step == 'begin' then
      redis.call('SADD', key, token)
      if kinds[i] == 'none' then redis.call('EXPIRE', key, ARGV[2 + i]) end
    else
      -- The mark first: a set of the token alone would go with it, and
      -- come back without its time to live.
      redis.call('SADD', key, HOUR_MARK)
      redis.call('SREM', key, token)
    end
  end
end
return out
