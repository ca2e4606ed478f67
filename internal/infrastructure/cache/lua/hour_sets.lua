--: needs replace
-- The server's restore of sets that lack their mark (see lib/restore.lua):
-- an hour's set of bucket keys, around its SCAN of the day's buckets, or
-- a subscription's index of staging keys, around its SSCAN of the staging
-- active set. A restore names itself by a token, a member
-- HOUR_TOKEN_PREFIX<random>: a set that still holds it at the end has not
-- been lost since the restore began, so it lists every key added since
-- then, and the listing found those that were there before. The mark and
-- the token are the same members in both kinds (HOUR_MARK is INDEX_MARK).
-- ARGV[1] is the step, ARGV[2] the token.
--   begin: KEYS the sets, ARGV[3...] each set's time to live. Puts the
--          token in each set that lacks the mark (a set made so lives its
--          time). Answers per set 1 (to be restored), 0 (it has its mark)
--          or 2 (a key of another kind: it listed nothing a build could
--          trust, so it is replaced, and restored as a set that was lost).
--   add:   KEYS one set, ARGV[3] its time to live, ARGV[4...] keys it
--          lists (bucket keys of its hour, staging keys of its
--          subscription), added (a set made so lives its time). Answers
--          how many were missing.
--   end:   KEYS the sets. Each set that still holds the token trades it
--          for the mark. Answers per set 1 (marked) or 0 (lost meanwhile:
--          left without the mark).
-- Only members are added, never taken out but the token: a raise or a
-- stage during a restore loses nothing.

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
    replace(key)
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
