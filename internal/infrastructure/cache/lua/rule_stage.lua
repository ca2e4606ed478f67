-- Increments of rules' staged counters, each with, for a rule of a
-- subscription, the subscription's share of its bytes in the rule's hour
-- bucket with its day's sums, all in one step: a REST report's rules, or one
-- buffered write. A rule and its share are written both or neither, and
-- the writes all together, but for a rule whose counters (or its share's)
-- cannot take its bytes: it is refused alone and the others are written.
-- A guarded write is applied once per writer and guard field (the rule, or
-- the rule and the subscription charged); the guards come before the
-- deadline: a write applied in time is "already applied" whenever it comes
-- again; one that comes late writes nothing.
-- KEYS: active set, writer hash, the hour's bucket set; then per write its
--       rule hash and, with a share, its bucket.
-- ARGV: TTL, writer TTL, sequence ('' for unguarded writes), deadline (Unix
--       ms on Redis's clock, '' for none), the buckets' TTL, day id, the
--       hour of the day ("HH"), resource type; then per write: upload,
--       download ("0" adds nothing), rule id, guard field, a fresh
--       generation for a new hash, subscription id ('' for no share), share
--       upload, share download.
-- Returns {1, clamped, refused...} applied: clamped is how many sums over
-- everyone's traffic stayed at their maximum, refused the positions (from
-- 1) of the writes refused; {0, 0, late...} when nothing was to be written
-- (late: the writes not applied before, now past the deadline); {-1} when
-- none was applied and the deadline has passed. A share whose day is to be
-- built from hour sets without their mark answers HOURSETS (traffic.lua),
-- nothing written.

local p = new_plan()
local guarded = ARGV[3] ~= ''
local fresh, seen = {}, false
local k = 4
for a = 9, #ARGV, 8 do
  local w = {at = (a - 1) / 8, a = a, rule = KEYS[k]}
  k = k + 1
  if ARGV[a + 5] ~= '' then
    w.bucket = KEYS[k]
    k = k + 1
  end
  if guarded and applied(p, KEYS[2], ARGV[a + 3], ARGV[3]) then
    seen = true
  else
    fresh[#fresh + 1] = w
  end
end
if p.bad then return p:commit() end

if #fresh == 0 then return {0, 0} end
if past(ARGV[4]) then
  if not seen then return {-1} end
  local late = {0, 0}
  for _, w in ipairs(fresh) do late[#late + 1] = w.at end
  return late
end

-- Every charged subscription's day is made whole before the first raise: a
-- build among the raises would sum the buckets as stored, without what the
-- raises before it added.
for _, w in ipairs(fresh) do
  if w.bucket then ensure_day(p, ARGV[6], ARGV[w.a + 5]) end
end
local unmarked = unmarked_answer(p)
if unmarked then return unmarked end

local function stage_rule(w)
  local a = w.a
  if not p:get(w.rule, 'gen') then p:hset(w.rule, 'gen', ARGV[a + 4]) end
  p:raise(w.rule, 'upload', ARGV[a])
  p:raise(w.rule, 'download', ARGV[a + 1])
  p:expire(w.rule, ARGV[1])
  p:sadd(KEYS[1], ARGV[a + 2])
  if w.bucket then
    raise_bucket(p, w.bucket, KEYS[3], ARGV[a + 6], ARGV[a + 7], ARGV[5], ARGV[6], ARGV[a + 5], ARGV[8], ARGV[a + 2],
                 ARGV[7])
  end
end

local out, written = {1, 0}, false
for _, w in ipairs(fresh) do
  if p:attempt(stage_rule, w) then
    written = true
    -- A refused write leaves no guard: sent again, it is judged again.
    if guarded then p:hset(KEYS[2], ARGV[w.a + 3], ARGV[3]) end
  else
    out[#out + 1] = w.at
  end
end
if guarded and written then p:expire(KEYS[2], ARGV[2]) end
out[2] = p.clamped
return p:commit(out)
