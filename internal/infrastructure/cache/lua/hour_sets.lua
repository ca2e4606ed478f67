--: needs failed replace
-- The server's restore of sets that lack their mark (see lib/restore.lua):
-- an hour's set of bucket keys, around its SCAN of the day's buckets; a
-- subscription's index of staging keys, around its SSCAN of the staging
-- active set; a staging active set (of pairs, or of rules), around its
-- SCAN of the staged hashes. A restore names itself by a token, a member
-- HOUR_TOKEN_PREFIX<random>: a set that still holds it at the end has not
-- been lost since the restore began, so it lists every key added since
-- then, and the listing found those that were there before. The mark and
-- the token are the same members in every kind (HOUR_MARK is INDEX_MARK
-- and ACTIVE_MARK).
-- ARGV[1] is the step, ARGV[2] the token.
--   begin: KEYS the sets, ARGV[3...] each set's time to live ('' for
--          none). Puts the token in each set that lacks the mark (a set
--          made so lives its time). Answers per set 1 (to be restored), 0
--          (it has its mark) or 2 (a key of another kind: it listed
--          nothing a build could trust, so it is replaced, and restored as
--          a set that was lost).
--   hold:  KEYS[1] a set the restore lists (SSCAN) instead of the
--          keyspace. It lists whole only while it carries its mark, so the
--          token goes into it too, when it does: a set that is lost and
--          made again meanwhile no longer holds it. Answers 1 (held) or 0
--          (no mark, or another kind: nothing restored from it could be
--          trusted).
--   add:   KEYS[1] one set, ARGV[3] its time to live ('' for none),
--          ARGV[4...] keys it lists (bucket keys of its hour, staging keys
--          of its subscription), added (a set made so lives its time).
--          Answers how many were missing.
--   add_unmoved: KEYS[1] one set, KEYS[2...] staged hashes (a pair's, a
--          rule's), ARGV[3] its time to live ('' for none), ARGV[4...] per
--          hash the member that names it in the set. A hash whose counters
--          hold bytes not yet moved (its "upload" or "download" apart from
--          its "last_flushed_" one, as stored) is added; one that holds
--          none, or is gone, has nothing to move. Answers how many were
--          missing.
--   end:   KEYS the sets, and with ARGV[3] = 'held' first the set held.
--          Each set that still holds the token trades it for the mark, as
--          long as the set held (if any) still holds it too; that one then
--          loses the token, and so do the sets when it did not hold it.
--          Answers per set 1 (marked), 0 (lost meanwhile, or the set held
--          lost: left without the mark) or -1 (another kind meanwhile).
-- Only members are added, never taken out but the token: a raise or a
-- stage during a restore loses nothing.

local step, token = ARGV[1], ARGV[2]

-- A set, or no key: what a restore may write to (another kind it replaces
-- at its begin, or leaves alone).
local function settable(key)
  local kind = redis.call('TYPE', key).ok
  return kind == 'set' or kind == 'none', kind
end

if step == 'hold' then
  local is_set = redis.call('TYPE', KEYS[1]).ok == 'set'
  if not is_set or redis.call('SISMEMBER', KEYS[1], HOUR_MARK) == 0 then return 0 end
  redis.call('SADD', KEYS[1], token)
  return 1
end

if step == 'add' or step == 'add_unmoved' then
  if not settable(KEYS[1]) then return 0 end
  local members, from = ARGV, 4
  if step == 'add_unmoved' then
    members, from = {}, 1
    for i = 2, #KEYS do
      local v = redis.pcall('HMGET', KEYS[i], 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
      if not failed(v) and ((v[1] or '0') ~= (v[3] or '0') or (v[2] or '0') ~= (v[4] or '0')) then
        members[#members + 1] = ARGV[i + 2]
      end
    end
  end
  local added = 0
  for i = from, #members, 1000 do
    added = added + redis.call('SADD', KEYS[1], unpack(members, i, math.min(#members, i + 999)))
  end
  if ARGV[3] ~= '' and redis.call('TTL', KEYS[1]) == -1 then redis.call('EXPIRE', KEYS[1], ARGV[3]) end
  return added
end

-- begin and end: what each set holds, read before anything is written.
local first, held = 1, true
if step == 'end' and ARGV[3] == 'held' then
  first = 2
  held = redis.call('TYPE', KEYS[1]).ok == 'set' and redis.call('SISMEMBER', KEYS[1], token) == 1
end
local out, kinds = {}, {}
for i = first, #KEYS do
  local key, n = KEYS[i], i - first + 1
  local ok, kind = settable(key)
  kinds[n] = kind
  if not ok then
    out[n] = step == 'begin' and 2 or -1
  elseif step == 'begin' then
    out[n] = (kind == 'set' and redis.call('SISMEMBER', key, HOUR_MARK) == 1) and 0 or 1
  else
    out[n] = (held and kind == 'set' and redis.call('SISMEMBER', key, token) == 1) and 1 or 0
  end
end
for i = first, #KEYS do
  local key, n = KEYS[i], i - first + 1
  if out[n] == 2 then
    replace(key)
    kinds[n] = 'none'
  end
  if step == 'begin' and out[n] >= 1 then
    redis.call('SADD', key, token)
    if kinds[n] == 'none' and ARGV[2 + n] ~= '' then redis.call('EXPIRE', key, ARGV[2 + n]) end
  elseif out[n] == 1 then
    -- The mark first: a set of the token alone would go with it, and come
    -- back without its time to live.
    redis.call('SADD', key, HOUR_MARK)
    redis.call('SREM', key, token)
  elseif not held and kinds[n] == 'set' then
    redis.call('SREM', key, token)
  end
end
if first == 2 and held then redis.call('SREM', KEYS[1], token) end
return out
