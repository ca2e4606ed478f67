-- What every traffic script shares: counters added exactly, the plan that
-- writes a script's changes all at once or not at all, the writer's guard,
-- the day sums of the hour buckets and the staged sums of the node staging.
-- It follows the constants the stores set (key prefixes, lifetimes) and
-- comes before each script's own lines.

----------------------------------------------------------------- counters
-- Redis keeps counters as signed 64-bit integers; Lua's numbers are doubles,
-- exact only below 2^53. Counters here are decimal texts from 0 to MAX,
-- added and taken apart in two pieces: the last nine digits and the rest.

local MAX = '9223372036854775807'
local MAX_HIGH, MAX_LOW = 9223372036, 854775807
local BILLION = 1000000000

-- A stored counter as plain digits ('0' for none), nil when the value is
-- not a counter (not a decimal number from 0 to MAX).
local function counter(s)
  if not s then return '0' end
  local digits = string.match(s, '^%+?0*(%d*)$')
  if not digits then return nil end
  if digits == '' then return '0' end
  if #digits > 19 or (#digits == 19 and digits > MAX) then return nil end
  return digits
end

-- A bucket field as the reads count it: what is not a counter adds 0.
local function count(s)
  return counter(s) or '0'
end

local function split(s)
  local n = #s
  if n <= 9 then return 0, tonumber(s) end
  return tonumber(string.sub(s, 1, n - 9)), tonumber(string.sub(s, n - 8))
end

local function join(high, low)
  if high == 0 then return string.format('%d', low) end
  return string.format('%d%09d', high, low)
end

-- a + b, and whether that left the range (the answer is then MAX).
local function plus(a, b)
  local ah, al = split(a)
  local bh, bl = split(b)
  local high, low = ah + bh, al + bl
  if low >= BILLION then
    low = low - BILLION
    high = high + 1
  end
  if high > MAX_HIGH or (high == MAX_HIGH and low > MAX_LOW) then return MAX, true end
  return join(high, low), false
end

-- a - b, or '0' when b is not below a.
local function minus(a, b)
  local ah, al = split(a)
  local bh, bl = split(b)
  local high, low = ah - bh, al - bl
  if low < 0 then
    low = low + BILLION
    high = high - 1
  end
  if high < 0 or (high == 0 and low <= 0) then return '0' end
  return join(high, low)
end

-- The server's clock, seconds with microseconds, as text and as a number.
local function server_stamp()
  local t = redis.call('TIME')
  return t[1] .. '.' .. string.format('%06d', tonumber(t[2]))
end

local function server_now()
  local t = redis.call('TIME')
  return tonumber(t[1]) + tonumber(t[2]) / 1000000
end

--------------------------------------------------------------------- plan
-- A script that writes more than one key or field states its writes on a
-- plan first, reading what it needs; the plan checks each of them as it
-- is stated: the key must be of the kind written (or absent, or deleted by
-- the plan before), and a counter must take its increment. Only once
-- everything is stated does the script commit it, and a plan that found a
-- key of another kind (`bad`) or a counter that cannot take its increment
-- (`refused`) writes nothing. What a script reads after its own changes
-- (its builds of missing sums) it reads from the plan.
--
-- A counter of a subscription's own (a bucket, its day and hour sums, its
-- staged sum, a staged pair or a rule's counters) that cannot take an
-- increment refuses the plan. A sum over everyone's traffic (a day's
-- totals, a resource's sum) stays at MAX, marked "<field>:clamped", and is
-- never lowered again until it is built anew from its buckets.

local Plan = {}
Plan.__index = Plan

local function new_plan()
  return setmetatable({kinds = {}, gone = {}, dels = {}, hashes = {}, sets = {}, zsets = {}, ttls = {}, undo = false,
                       clamped = 0}, Plan)
end

-- Every change of the plan goes through put, so that attempt can take it
-- back.
function Plan:put(t, k, v)
  local undo = self.undo
  if undo then undo[#undo + 1] = {t, k, t[k]} end
  t[k] = v
end

-- Runs fn(...) on the plan; when it is refused, everything fn stated is
-- taken back and the answer is false.
function Plan:attempt(fn, ...)
  local undo = {}
  self.undo = undo
  fn(...)
  self.undo = false
  if not self.refused then return true end
  for i = #undo, 1, -1 do
    local e = undo[i]
    e[1][e[2]] = e[3]
  end
  self.refused = nil
  return false
end

function Plan:spoil(why)
  if not self.bad then self.bad = why end
end

-- Whether the key may be written as a `kind` ('hash', 'set', 'zset').
function Plan:can(key, kind)
  if self.gone[key] then return true end
  local k = self.kinds[key]
  if not k then
    k = redis.call('TYPE', key).ok
    self.kinds[key] = k
  end
  if k == 'none' or k == kind then return true end
  self:spoil(key .. ' holds a ' .. k .. ' where a ' .. kind .. ' belongs')
  return false
end

-- Whether the key exists once the plan's writes so far are made.
function Plan:exists(key)
  for _, t in ipairs({self.hashes, self.sets, self.zsets}) do
    local planned = t[key]
    if planned then
      for _, v in pairs(planned) do
        if v then return true end
      end
    end
  end
  if self.gone[key] then return false end
  return redis.call('EXISTS', key) == 1
end

-- A hash field as the plan leaves it; nil when absent.
function Plan:get(key, field)
  local planned = self.hashes[key]
  if planned and planned[field] ~= nil then return planned[field] or nil end
  if self.gone[key] or not self:can(key, 'hash') then return nil end
  return redis.call('HGET', key, field) or nil
end

-- Fields of a hash as they stand before the plan writes (buckets, pairs,
-- which no script reads after writing them); nil for each when the key is
-- of another kind.
function Plan:fields(key, ...)
  if not self:can(key, 'hash') then return {} end
  local v = redis.call('HMGET', key, ...)
  for i = 1, select('#', ...) do v[i] = v[i] or nil end
  return v
end

-- A set's members as they stand before the plan writes.
function Plan:members(key)
  if self.gone[key] or not self:can(key, 'set') then return {} end
  return redis.call('SMEMBERS', key)
end

function Plan:is_member(key, member)
  local planned = self.sets[key]
  if planned and planned[member] ~= nil then return planned[member] end
  if self.gone[key] or not self:can(key, 'set') then return false end
  return redis.call('SISMEMBER', key, member) == 1
end

-- A sorted set member's score as the plan leaves it; nil when absent.
function Plan:score(key, member)
  local planned = self.zsets[key]
  if planned and planned[member] ~= nil then return planned[member] or nil end
  if self.gone[key] or not self:can(key, 'zset') then return nil end
  return redis.call('ZSCORE', key, member) or nil
end

-- The members scored up to `top`, as they stand before the plan writes.
function Plan:scored_up_to(key, top)
  if self.gone[key] or not self:can(key, 'zset') then return {} end
  return redis.call('ZRANGEBYSCORE', key, '-inf', top)
end

-- HSET, or HDEL for a nil value.
function Plan:hset(key, field, value)
  if not self:can(key, 'hash') then return end
  local h = self.hashes[key]
  if not h then
    h = {}
    self:put(self.hashes, key, h)
  end
  self:put(h, field, value or false)
end

function Plan:add(key, field, by, shared)
  if by == '0' then return end
  local now = counter(self:get(key, field))
  if not now then return self:spoil(key .. ' ' .. field .. ' is not a counter') end
  local sum, over = plus(now, by)
  if over then
    if not shared then return self:put(self, 'refused', key .. ' ' .. field) end
    self:hset(key, field .. ':clamped', '1')
    self:put(self, 'clamped', self.clamped + 1)
  end
  self:hset(key, field, sum)
end

-- Adds `by` (digits) to a counter of a subscription's own.
function Plan:raise(key, field, by)
  self:add(key, field, by, false)
end

-- Adds `by` to a sum over everyone's traffic.
function Plan:raise_shared(key, field, by)
  self:add(key, field, by, true)
end

-- Takes `by` off a counter, never below 0 (`drop`: a counter come to 0
-- goes); a clamped sum stays where it is.
function Plan:lower(key, field, by, drop)
  if by == '0' or self:get(key, field .. ':clamped') then return end
  local now = counter(self:get(key, field))
  if not now then return self:spoil(key .. ' ' .. field .. ' is not a counter') end
  local left = minus(now, by)
  if left == '0' and drop then
    self:hset(key, field, nil)
  else
    self:hset(key, field, left)
  end
end

function Plan:member(t, kind, key, member, value)
  if not self:can(key, kind) then return end
  local s = t[key]
  if not s then
    s = {}
    self:put(t, key, s)
  end
  self:put(s, member, value)
end

function Plan:sadd(key, member)
  self:member(self.sets, 'set', key, member, true)
end

function Plan:srem(key, member)
  self:member(self.sets, 'set', key, member, false)
end

function Plan:zadd(key, score, member)
  self:member(self.zsets, 'zset', key, member, score)
end

function Plan:zrem(key, member)
  self:member(self.zsets, 'zset', key, member, false)
end

function Plan:expire(key, ttl)
  self:put(self.ttls, key, ttl)
end

function Plan:del(key)
  self:put(self.gone, key, true)
  self:put(self.dels, #self.dels + 1, key)
  self:put(self.hashes, key, nil)
  self:put(self.sets, key, nil)
  self:put(self.zsets, key, nil)
  self:put(self.ttls, key, nil)
end

-- One command per thousand words at most (Lua's stack has a bound).
local function in_chunks(verb, key, words)
  for i = 1, #words, 1000 do
    redis.call(verb, key, unpack(words, i, math.min(#words, i + 999)))
  end
end

-- Writes what a plan holds for one kind of key: per key, the entries with a
-- value by `put` (each entry's words given by words(entry, value)), the
-- others taken out by `drop`.
local function write_entries(t, put, drop, words)
  for key, entries in pairs(t) do
    local add, rem = {}, {}
    for e, v in pairs(entries) do
      if v then
        for _, w in ipairs(words(e, v)) do add[#add + 1] = w end
      else
        rem[#rem + 1] = e
      end
    end
    in_chunks(put, key, add)
    in_chunks(drop, key, rem)
  end
end

-- Makes the plan's writes and answers `reply`; writes nothing and answers
-- the error when the plan found a key of another kind or was refused.
function Plan:commit(reply)
  if self.bad then return redis.error_reply(self.bad) end
  if self.refused then return redis.error_reply('refused: ' .. self.refused) end
  for _, key in ipairs(self.dels) do redis.call('DEL', key) end
  write_entries(self.hashes, 'HSET', 'HDEL', function(field, value) return {field, value} end)
  write_entries(self.sets, 'SADD', 'SREM', function(member) return {member} end)
  write_entries(self.zsets, 'ZADD', 'ZREM', function(member, score) return {score, member} end)
  for key, ttl in pairs(self.ttls) do redis.call('EXPIRE', key, ttl) end
  return reply
end

---------------------------------------------------------- writer's guard
-- Whether the writer already applied this sequence, or a later one, to the
-- pair or rule named by `field` (a write sent again after a lost reply).
local function applied(p, writers, field, seq)
  local last = p:get(writers, field)
  return last ~= nil and tonumber(last) >= tonumber(seq)
end

-- Whether Redis's clock is past a deadline in Unix milliseconds (decimal
-- text; '' is none).
local function past(deadline)
  if deadline == '' then return false end
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > tonumber(deadline)
end

----------------------------------------------------------------- day sums
-- Each business day's sums of its buckets (the layout is described in
-- redis_hourly_traffic_cache.hpp). Every script that raises or deletes
-- buckets changes its day's sums in the same plan.

local function day_key(day, kind)
  return DAY_PREFIX .. day .. ':' .. kind
end

-- The subscription's sums of the day per hour and type, "<HH>:<type>:".
local function hour_sums(day, sub)
  return day_key(day, 'use:' .. sub)
end

-- Every change of a day's sums moves its version; a count that cannot go
-- on starts again under a new build time.
local function changed_day(p, day)
  local version = day_key(day, 'version')
  local changes, over = counter(p:get(version, 'changes')), true
  if changes then changes, over = plus(changes, '1') end
  if over then
    p:hset(version, 'built', server_stamp())
    changes = '0'
  end
  p:hset(version, 'changes', changes)
  p:expire(version, DAY_TTL)
end

-- Every kept sum carries a mark of its own, written with it, so that a sum
-- that is gone (evicted, or deleted by hand) is told from one that never
-- was: "whole" = "1" in the day's "total", "subs" and "resources" hashes,
-- "hours" in its version; and per subscription with traffic that day,
-- "sub:<id>" in the version, "whole" in its hour sums and the member
-- "whole" in its resource set. A day that misses any of them is built
-- again, whole, before it is read or raised.

-- The subscription's sums of the day as kept: absent (no traffic that day)
-- or whole. (Each mark is read either way: a read costs the same whatever
-- the subscription's traffic.)
local function sub_sums_whole(p, day, sub)
  local named = p:get(day_key(day, 'version'), 'sub:' .. sub)
  local hours = p:get(hour_sums(day, sub), 'whole')
  local resources = p:is_member(day_key(day, 'sub:' .. sub), 'whole')
  return not named or (hours ~= nil and resources)
end

local function day_whole(p, day)
  if not p:get(day_key(day, 'version'), 'hours') then return false end
  for _, kind in ipairs({'total', 'subs', 'resources'}) do
    if not p:get(day_key(day, kind), 'whole') then return false end
  end
  return true
end

-- The sums a bucket of the day adds to, each {key, field stem, whether it
-- sums everyone's traffic}: the day's totals, its resource's, the
-- subscription's day and its hour (hh, the bucket's hour of the day).
local function day_fields(day, sub, rtype, res, hh)
  return {{day_key(day, 'total'), rtype, true}, {day_key(day, 'resources'), rtype .. ':' .. res, true},
          {day_key(day, 'subs'), sub .. ':' .. rtype, false}, {hour_sums(day, sub), hh .. ':' .. rtype, false}}
end

-- The marks of a subscription's sums of the day, and its resource.
local function mark_sub(p, day, sub, rtype, res)
  local hours, set = hour_sums(day, sub), day_key(day, 'sub:' .. sub)
  p:hset(hours, 'whole', '1')
  p:sadd(set, rtype .. ':' .. res)
  p:sadd(set, 'whole')
  p:expire(set, DAY_TTL)
  p:hset(day_key(day, 'version'), 'sub:' .. sub, '1')
end

-- Adds a bucket's raise (up and down as digits) to the day's sums.
local function raise_day(p, day, sub, rtype, res, up, down, hh)
  for _, f in ipairs(day_fields(day, sub, rtype, res, hh)) do
    local add = f[3] and p.raise_shared or p.raise
    add(p, f[1], f[2] .. ':upload', up)
    add(p, f[1], f[2] .. ':download', down)
    p:expire(f[1], DAY_TTL)
  end
  mark_sub(p, day, sub, rtype, res)
  changed_day(p, day)
end

-- Takes a bucket that is being deleted off its day's sums, when they are
-- whole (a day built later counts only the buckets left); a sum back at 0
-- goes.
local function lower_day(p, day, key, up, down)
  local sub, rtype, res = string.match(key, BUCKET_PATTERN)
  if not sub or not day_whole(p, day) then return end
  up, down = count(up), count(down)
  local hh = string.match(key, BUCKET_HOUR)
  local sums = day_fields(day, sub, rtype, res, hh or '')
  if not hh then sums[4] = nil end
  for _, f in ipairs(sums) do
    p:lower(f[1], f[2] .. ':upload', up, true)
    p:lower(f[1], f[2] .. ':download', down, true)
  end
  changed_day(p, day)
end

-- Builds the day's sums from its buckets, in place of every sum it had:
-- those of the subscriptions its version names and those of the
-- subscriptions it finds buckets of go first, so a sum that survived is
-- not counted twice. A build cannot refuse: every sum it makes that would
-- leave the range is held at MAX, marked. It adds in numbers, the digits
-- above the last nine and those nine, and writes each sum once.
local function build_day(p, day)
  local version = day_key(day, 'version')
  local replaced = {}
  local function replace(sub)
    if replaced[sub] then return end
    replaced[sub] = true
    p:del(hour_sums(day, sub))
    p:del(day_key(day, 'sub:' .. sub))
  end
  if not p.gone[version] and p:can(version, 'hash') then
    for _, field in ipairs(redis.call('HKEYS', version)) do
      local sub = string.match(field, '^sub:(%d+)$')
      if sub then replace(sub) end
    end
  end
  for _, kind in ipairs({'total', 'subs', 'resources', 'version'}) do p:del(day_key(day, kind)) end
  p:hset(version, 'built', server_stamp())
  p:hset(version, 'changes', '0')
  p:hset(version, 'hours', '1')
  p:expire(version, DAY_TTL)
  local sums = {}
  local function add(key, field, value)
    if value == '0' then return end
    local high, low = split(value)
    local fields = sums[key]
    if not fields then
      fields = {}
      sums[key] = fields
    end
    local s = fields[field]
    if not s then
      fields[field] = {high, low}
      return
    end
    high, low = s[1] + high, s[2] + low
    if low >= BILLION then
      low = low - BILLION
      high = high + 1
    end
    s[1], s[2] = high, low
  end
  for h = 0, 23 do
    local hh = string.format('%02d', h)
    for _, key in ipairs(p:members(HOUR_SET_PREFIX .. day .. hh)) do
      local sub, rtype, res = string.match(key, BUCKET_PATTERN)
      -- A member that is not a bucket adds nothing, as in the reads.
      if sub and redis.call('TYPE', key).ok == 'hash' then
        local v = redis.call('HMGET', key, 'upload', 'download')
        local up, down = count(v[1]), count(v[2])
        if up ~= '0' or down ~= '0' then
          replace(sub)
          for _, f in ipairs(day_fields(day, sub, rtype, res, hh)) do
            add(f[1], f[2] .. ':upload', up)
            add(f[1], f[2] .. ':download', down)
          end
          mark_sub(p, day, sub, rtype, res)
        end
      end
    end
  end
  for key, fields in pairs(sums) do
    for field, s in pairs(fields) do
      if s[1] > MAX_HIGH or (s[1] == MAX_HIGH and s[2] > MAX_LOW) then
        p:hset(key, field, MAX)
        p:hset(key, field .. ':clamped', '1')
        p:put(p, 'clamped', p.clamped + 1)
      else
        p:hset(key, field, join(s[1], s[2]))
      end
    end
  end
  for key in pairs(sums) do p:expire(key, DAY_TTL) end
  for _, kind in ipairs({'total', 'subs', 'resources'}) do
    p:hset(day_key(day, kind), 'whole', '1')
    p:expire(day_key(day, kind), DAY_TTL)
  end
end

---------------------------------------------------------------- hour sets
-- Each hour's set of bucket keys carries the member HOUR_MARK once it is
-- known to list every bucket of its hour. A raise adds its bucket to the
-- set, never the mark: a set that is gone (evicted, deleted) would come
-- back listing only the buckets raised since, and no script may list the
-- keyspace (SCAN) to find the others. The server does: it lists the
-- buckets of a day whose sets lack the mark, adds them and only then the
-- mark (hour_sets.lua). Until then no day is built from those sets: a
-- script that would build one writes nothing and answers
-- "HOURSETS <day> ...", and the server runs it again once they are
-- whole. A set may also hold the tokens of restores under way
-- (HOUR_TOKEN_PREFIX..., see hour_sets.lua); neither they nor the mark
-- is a bucket.

-- Whether a member of an hour set is the mark or a restore's token.
local function hour_set_note(member)
  return member == HOUR_MARK or string.sub(member, 1, #HOUR_TOKEN_PREFIX) == HOUR_TOKEN_PREFIX
end

-- Whether the hour set carries its mark; when not, the day is noted for
-- the script's answer.
local function hour_set_marked(p, set, day)
  if p:is_member(set, HOUR_MARK) then return true end
  p.unmarked = p.unmarked or {}
  for _, d in ipairs(p.unmarked) do
    if d == day then return false end
  end
  p.unmarked[#p.unmarked + 1] = day
  return false
end

-- The answer of a script whose plan met an hour set without its mark (nil
-- when it met none): it writes nothing. A key of another kind is answered
-- first, as the plan answers it.
local function unmarked_answer(p)
  if not p.unmarked or p.bad then return nil end
  return redis.error_reply('HOURSETS ' .. table.concat(p.unmarked, ' '))
end

-- Builds the day's sums unless they are whole (and, given a subscription,
-- its own sums of the day too); sums built before the marks were kept are
-- built again, whole. A day one of whose hour sets lacks its mark is not
-- built (see unmarked_answer).
local function ensure_day(p, day, sub)
  if day_whole(p, day) and (not sub or sub_sums_whole(p, day, sub)) then return end
  for h = 0, 23 do
    if not hour_set_marked(p, HOUR_SET_PREFIX .. day .. string.format('%02d', h), day) then return end
  end
  build_day(p, day)
end

-- Raises a bucket by up and down (digits) with its day's sums, built first
-- where they are not whole, and puts it in its hour's set (hour_set), each
-- to live ttl seconds; hh is the bucket's hour of the day. A day that
-- cannot be built yet is noted: the caller answers unmarked_answer(p)
-- instead of committing.
local function raise_bucket(p, bucket, hour_set, up, down, ttl, day, sub, rtype, res, hh)
  ensure_day(p, day, sub)
  p:raise(bucket, 'upload', up)
  p:raise(bucket, 'download', down)
  p:expire(bucket, ttl)
  p:sadd(hour_set, bucket)
  p:expire(hour_set, ttl)
  raise_day(p, day, sub, rtype, res, up, down, hh)
end

-------------------------------------------------------------- staged sums
-- Per subscription, the sum of what its staged pairs hold beyond their
-- last move ("upload", "download"), kept by the scripts that stage and
-- move, and beside it the time each of those pairs expires (a sorted set
-- scored by the server's clock). A pair that expires before it is moved
-- takes its bytes with it: a sum that may still count such a pair is
-- dropped and built again from the pairs, as the pairs read one by one
-- would count. While no sum is kept, the scripts leave it to the next read.
-- The due set carries the member "whole" (scored +inf), written with the
-- sum: a sum whose due set is gone is dropped by the next raise or move
-- and built again by the next read.

local function staged_keys(key)
  local sub = string.match(key, STAGING_KEY)
  if not sub then return nil end
  return STAGED_SUM_PREFIX .. sub, STAGED_DUE_PREFIX .. sub
end

-- Before a pair is raised by up and down ('0' for nothing); its hash then
-- lives ttl seconds. The sum lives a day after its last raise (or its last
-- build): whenever it is gone, the next read builds it.
local function raise_staged(p, key, up, down, ttl)
  local sum, due = staged_keys(key)
  if not sum or not p:can(sum, 'hash') or not p:exists(sum) then return end
  local exists = p:exists(key)
  if not p:score(due, 'whole') or (not exists and p:score(due, key)) then
    p:del(sum)
    p:del(due)
    return
  end
  p:raise(sum, 'upload', up)
  p:raise(sum, 'download', down)
  if exists or up ~= '0' or down ~= '0' then p:zadd(due, server_now() + tonumber(ttl), key) end
  p:expire(sum, STAGED_TTL)
  p:expire(due, STAGED_TTL)
end

-- A pair moved up and down into its bucket, or taken out of the staging:
-- everything it held. (One that expired unmoved stays in the due set until
-- a read or a raise finds it.)
local function lower_staged(p, key, up, down)
  local sum, due = staged_keys(key)
  if not sum or not p:can(sum, 'hash') or not p:exists(sum) then return end
  if not p:score(due, 'whole') then
    p:del(sum)
    p:del(due)
    return
  end
  p:lower(sum, 'upload', up, false)
  p:lower(sum, 'download', down, false)
  p:zrem(due, key)
end

-- What the pairs of a subscription's index hold beyond their last move,
-- read one by one, as {upload, download} digits (held at MAX); each pair
-- that holds some is handed to each(key) when given. Pairs whose hash is
-- gone leave the index.
local function staged_total(p, index, each)
  local up, down = '0', '0'
  for _, key in ipairs(p:members(index)) do
    local v = p:fields(key, 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
    if not v[1] and not v[2] then
      p:srem(index, key)
    else
      local du, dd = minus(count(v[1]), count(v[3])), minus(count(v[2]), count(v[4]))
      up = plus(up, du)
      down = plus(down, dd)
      if each and (du ~= '0' or dd ~= '0') then each(key) end
    end
  end
  return {up, down}
end

-- The subscription's staged sum as {upload, download} digits, built from
-- its index where it is missing or may count an expired pair. A pair's
-- time comes from the server's clock a little after its expiry was set, so
-- pairs within a few seconds of it are looked at.
local function staged_sum(p, sum, due, index)
  if p:can(sum, 'hash') and p:can(due, 'zset') and p:exists(sum) and p:score(due, 'whole') then
    local fresh = true
    for _, key in ipairs(p:scored_up_to(due, server_now() + 2)) do
      if not p:exists(key) then
        fresh = false
        break
      end
    end
    local up, down = counter(p:get(sum, 'upload')), counter(p:get(sum, 'download'))
    if fresh and up and down then return {up, down} end
  end
  p:del(sum)
  p:del(due)
  local now = server_now()
  local total = staged_total(p, index, function(key)
    local ttl = redis.call('PTTL', key)
    p:zadd(due, ttl >= 0 and now + ttl / 1000 or '+inf', key)
  end)
  p:zadd(due, '+inf', 'whole')
  p:hset(sum, 'upload', total[1])
  p:hset(sum, 'download', total[2])
  p:expire(sum, STAGED_TTL)
  p:expire(due, STAGED_TTL)
  return total
end

-- What every staging script does to one pair it raises (up and down as
-- digits, '0' for nothing): the counters with the subscription's staged
-- sum, the pair's time to live, and its place in the active set and in its
-- subscription's index.
local function stage_pair(p, key, up, down, ttl, active, index)
  raise_staged(p, key, up, down, ttl)
  p:raise(key, 'upload', up)
  p:raise(key, 'download', down)
  p:expire(key, ttl)
  p:sadd(active, key)
  p:sadd(index, key)
  p:expire(index, ttl)
end
