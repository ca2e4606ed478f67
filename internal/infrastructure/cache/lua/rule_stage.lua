--: needs past guards write_guards raise_check raise_write set_write restore raise_days answer
-- Increments of rules' staged counters, each with, for a rule of a
-- subscription, the subscription's share of its bytes in the rule's hour
-- bucket with its day's sums, all in one step: a REST report's rules, or one
-- buffered write. A rule and its share are written both or neither, and
-- the writes all together, but for a rule whose counters (or its share's)
-- cannot take its bytes: it is refused alone and the others are written.
-- A key of another kind (its counters, its share's bucket, the writer's
-- hash) refuses nothing: it is written anew as ours (README.md); a
-- writer hash so replaced guards nothing it guarded before. A guarded write
-- is applied once per writer and guard field (the rule, or the rule and
-- the subscription charged); the guards come before the deadline: a write
-- applied in time is "already applied" whenever it comes again; one that
-- comes late writes nothing.
-- KEYS: active set, writer hash, the hour's bucket set; then per write its
--       rule hash and, with a share, its bucket.
-- ARGV: TTL, writer TTL, sequence ('' for unguarded writes), deadline (Unix
--       ms on Redis's clock, '' for none), the buckets' TTL, day id, the
--       hour of the day ("HH"), resource type; then per write: upload,
--       download ("0" adds nothing), rule id, guard field, a fresh
--       generation for a new hash, subscription id ('' for no share), share
--       upload, share download.
-- Answers (lib/answer.lua) 'applied' with the sums clamped and the
-- positions of the writes refused for their range; 'already' when nothing
-- was to be written, with the positions of the writes not applied before
-- and now past the deadline; 'expired' when none was applied and the
-- deadline has passed. A share whose day is to be built from hour sets without
-- their mark answers RESTORE (lib/restore.lua), nothing written.

local guarded = ARGV[3] ~= ''
local writes = {}
local k = 4
for a = 9, #ARGV, 8 do
  local w = {at = (a - 1) / 8, a = a, rule = KEYS[k]}
  k = k + 1
  if ARGV[a + 5] ~= '' then
    w.bucket = KEYS[k]
    k = k + 1
  end
  writes[#writes + 1] = w
end

-- The writer's guards, in one read: a writer's hash of another kind
-- guards none of them, and is replaced by the guards' write.
local last, other, lost = {}, false, false
if guarded then
  local names = {}
  for i, w in ipairs(writes) do names[i] = ARGV[w.a + 3] end
  last, other = read_guards(KEYS[2], names)
end
local fresh, seen = {}, false
for i, w in ipairs(writes) do
  local done, not_ours = false, false
  if guarded then done, not_ours = applied(last[i], ARGV[3]) end
  lost = lost or not_ours
  if done then
    seen = true
  else
    fresh[#fresh + 1] = w
  end
end
if #fresh == 0 then return answer('already') end
if past(ARGV[4]) then
  if not seen then return answer('expired') end
  local late = {}
  for _, w in ipairs(fresh) do late[#late + 1] = w.at end
  return answer('already', 0, late)
end

-- Each write checked, its share's day sums last (raise_day): once they
-- took it, nothing refuses it. With more than one share, their raises of
-- the day's sums add up (`many`, see raise_day).
local function check(many)
  local checked, range = {}, {}
  for _, w in ipairs(fresh) do
    local a = w.a
    local v = redis.pcall('HMGET', w.rule, 'upload', 'download', 'gen')
    local c = {w = w}
    c.mode, c.up, c.down, c.fix = raise_check(v, ARGV[a], ARGV[a + 1], w.rule)
    local fate = c.mode == 'range'
    if not fate and w.bucket then
      c.share_mode, c.share_up, c.share_down, c.share_fix =
        raise_check(redis.pcall('HMGET', w.bucket, 'upload', 'download'), ARGV[a + 6], ARGV[a + 7], w.bucket)
      fate = c.share_mode == 'range'
      if not fate then
        c.day = raise_day(ARGV[6], ARGV[a + 5], ARGV[8], ARGV[a + 2], ARGV[7], ARGV[a + 6], ARGV[a + 7], many)
        if not c.day then
          fate = true
        elseif c.day.unmarked then
          return nil, nil, c.day.unmarked
        elseif many and many.again then
          return nil
        end
      end
    end
    if fate then
      range[#range + 1] = w.at
    else
      -- A hash of another kind had no generation of ours.
      c.gen = c.fix ~= 'key' and v[3]
      checked[#checked + 1] = c
    end
  end
  return checked, range
end

local shares = 0
for _, w in ipairs(fresh) do
  if w.bucket then shares = shares + 1 end
end
local many = shares > 1 and {} or nil
local checked, range, unmarked = check(many)
if not checked and not unmarked then
  many = {build = true}
  checked, range, unmarked = check(many)
end
if unmarked then return restore_answer({unmarked}) end

local raised, mended = {}, false
for _, c in ipairs(checked) do
  local w, a = c.w, c.w.a
  raise_write(w.rule, c.mode, ARGV[a], ARGV[a + 1], c.up, c.down, c.fix)
  if not c.gen then redis.call('HSET', w.rule, 'gen', ARGV[a + 4]) end
  redis.call('EXPIRE', w.rule, ARGV[1])
  set_write('SADD', KEYS[1], ARGV[a + 2])
  if w.bucket then
    raise_write(w.bucket, c.share_mode, ARGV[a + 6], ARGV[a + 7], c.share_up, c.share_down, c.share_fix)
    redis.call('EXPIRE', w.bucket, ARGV[5])
    set_write('SADD', KEYS[3], w.bucket)
    raised[#raised + 1] = c.day
    mended = mended or c.share_fix ~= nil
  end
end
local clamped = 0
if raised[1] then
  redis.call('EXPIRE', KEYS[3], ARGV[5])
  if many then
    clamped = write_raised_days(many, raised)
  else
    write_raised_day(raised[1])
    clamped = raised[1].clamped
  end
  -- A share's bucket written anew: its day is built again by the next read.
  if mended then unbuild_day(ARGV[6]) end
end
if guarded then
  local applied_rules = {}
  for i, c in ipairs(checked) do applied_rules[i] = ARGV[c.w.a + 3] end
  write_guards(KEYS[2], applied_rules, ARGV[3], ARGV[2], other, lost)
end
return answer('applied', clamped, range)
