-- What the traffic scripts share, in pieces. A piece begins with a line
-- "--: piece <name>", followed on that line by "needs <piece>..." when it
-- uses other pieces; a script names the pieces it uses on its first line
-- ("--: needs <piece>..."). cache/traffic_scripts puts each script together
-- from the stores' constants it mentions (key prefixes, lifetimes), the
-- pieces it needs, in this file's order, and its own lines: Redis runs a
-- script's top level again on every call, so a script carries no Lua it
-- does not use (luacheck, run by the tests over each script as Redis gets
-- it, finds a piece named and not used, or used and not named).
--
-- All or nothing. Every script first reads and checks all it needs, with
-- the read it would make anyway (HMGET, HGET, SMISMEMBER, ZSCORE through
-- redis.pcall, which answers a key of another kind with WRONGTYPE instead
-- of stopping the script), and only then writes, to its end. Redis keeps
-- what a script wrote before it failed, so a write that could fail (a key
-- of another kind, a counter that would leave its range, a value that is
-- not a counter) is never sent: the check before it decides instead. A
-- few writes check themselves, where their failure is answered by a write
-- that cannot fail: a set's SADD or SREM (set_write), a raise of
-- a day's sum over everyone's traffic (derived_add), a day's change
-- count. Such a write, through redis.pcall, writes nothing when it fails;
-- any other error than those answered (Redis over its memory, or refusing
-- writes) comes only at a script's first write, with nothing written yet,
-- and ends the script.
--   - A key of another kind holds nothing this program wrote, so replacing
--     it loses nothing of ours: it is deleted and written as ours in the
--     same step, and nothing is refused for it. A key of a pair's own (its
--     staging hash, its hour bucket, its writer hash, a rule's counters)
--     is written as a new one; a key derived from others (a staged sum and
--     its due set, a subscription's index, the active sets, a day's sums
--     and sets) as one that was lost: the day is built again from its
--     buckets, the staged sum dropped and built by the next read, a set
--     written anew. An hour's set of another kind lists nothing a script
--     can trust: it counts as one without its mark, and the server's
--     restore (hour_sets.lua) replaces it and lists its buckets again.
--   - A hash of ours holding one field that is not a counter (or not a
--     sequence) keeps its other fields (a pair's unmoved bytes, a bucket's
--     other direction, other pairs' guards): that field alone is set anew,
--     from what was last moved of it (raise_check).
--   Redis's log names every key so replaced, and the scripts that stage or
--   raise answer them last (`replaced`), for the server's records.
-- Each function below says whether it reads (and checks) or writes; a
-- script calls no writing one before its last read.
--
-- The scripts carry no "#!lua" line and so declare no flags, on purpose:
-- Redis refuses a script with flags but without "allow-oom" whenever its
-- memory is over maxmemory, even one that only reads, while an unflagged
-- script is refused at a write that needs memory only as long as it has
-- written nothing, and runs to its end once it has. With every write at
-- the end, a full Redis (noeviction) takes all of a script's writes or
-- none of them.
--
-- Cost: every Lua string and table a script makes (a reply, a key name, a
-- formatted number) is work for Redis on each call, as is every command;
-- the pieces read what they check with one command per key where they can
-- and keep the rest in a few arrays.

--: piece counter
-- Redis keeps counters as signed 64-bit integers; Lua's numbers are
-- doubles, exact only below 2^53. Counters here are decimal texts from 0
-- to MAX.
local MAX = '9223372036854775807'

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

--: piece count needs counter
-- A bucket field as the reads count it: what is not a counter adds 0.
local function count(s)
  return counter(s) or '0'
end

--: piece split
-- Counters longer than 15 digits are added in two pieces, the last nine
-- digits and the rest; shorter ones as numbers.
local BILLION = 1000000000

local function split(s)
  local n = #s
  if n <= 9 then return 0, tonumber(s) end
  return tonumber(string.sub(s, 1, n - 9)), tonumber(string.sub(s, n - 8))
end

local function digits_of(high, low)
  if high == 0 then return string.format('%d', low) end
  return string.format('%d%09d', high, low)
end

--: piece plus needs counter split
-- a + b (digits), and whether that left the range (the answer is then MAX).
local function plus(a, b)
  if b == '0' then return a, false end
  if #a < 16 and #b < 16 then return string.format('%d', tonumber(a) + tonumber(b)), false end
  local ah, al = split(a)
  local bh, bl = split(b)
  local high, low = ah + bh, al + bl
  if low >= BILLION then
    low = low - BILLION
    high = high + 1
  end
  if high > 9223372036 or (high == 9223372036 and low > 854775807) then return MAX, true end
  return digits_of(high, low), false
end

--: piece minus needs split
-- a - b (digits), or '0' when b is not below a.
local function minus(a, b)
  if b == '0' then return a end
  if #a < 16 and #b < 16 then
    local d = tonumber(a) - tonumber(b)
    if d <= 0 then return '0' end
    return string.format('%d', d)
  end
  local ah, al = split(a)
  local bh, bl = split(b)
  local high, low = ah - bh, al - bl
  if low < 0 then
    low = low + BILLION
    high = high - 1
  end
  if high < 0 or (high == 0 and low <= 0) then return '0' end
  return digits_of(high, low)
end

--: piece clock
-- Redis's clock, read once per script.
local clock_read

local function server_time()
  if not clock_read then clock_read = redis.call('TIME') end
  return clock_read
end

--: piece now needs clock
-- The server's clock in seconds, with microseconds.
local function server_now()
  local t = server_time()
  return tonumber(t[1]) + tonumber(t[2]) / 1000000
end

--: piece stamp needs clock
-- The server's clock as a build time: seconds with six decimals, as text.
local function server_stamp()
  local t = server_time()
  return t[1] .. '.' .. string.format('%06d', tonumber(t[2]))
end

--: piece past needs clock
-- Whether Redis's clock is past a deadline in Unix milliseconds (decimal
-- text; '' is none).
local function past(deadline)
  if deadline == '' then return false end
  local t = server_time()
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > tonumber(deadline)
end

--: piece failed
-- Whether a redis.pcall answered an error: the key holds another kind.
local function failed(r)
  return type(r) == 'table' and r.err ~= nil
end

--: piece guard needs failed
-- Reads: the writer's guard, as HGET of the writer's hash answered it:
-- whether the writer already applied this sequence, or a later one, to the
-- pair or rule. A guard that is gone, or not ours (the hash holds another
-- kind, or the field no sequence), tells nothing: false, and `lost` true
-- for one not ours, which the guard's write replaces (the whole hash) or
-- sets anew (the field), as a guard that was lost is written again.
local function applied(last, seq)
  if not last then return false end
  local n = not failed(last) and tonumber(last)
  if not n then return false, true end
  return n >= tonumber(seq)
end

--: piece guards needs guard
-- Reads: the writer's guards of fields `names`, one HMGET per thousand:
-- each as HGET would answer it, for applied; and whether the writer's hash
-- holds another kind (write_guards then replaces it).
local function read_guards(writer, names)
  local last, other = {}, false
  for i = 1, #names, 1000 do
    local top = math.min(#names, i + 999)
    local part = redis.pcall('HMGET', writer, unpack(names, i, top))
    other = other or failed(part)
    for n = i, top do
      if failed(part) then
        last[n] = part
      else
        last[n] = part[n - i + 1]
      end
    end
  end
  return last, other
end

--: piece replaced
-- The keys this call replaced (or wrote a field of anew), in order: the
-- scripts that stage or raise answer them last, for the server's records.
local replaced = {}

--: piece anew needs replaced
-- Writes: a hash of ours whose field that was no counter (or no sequence)
-- is being set anew, named.
local function anew(key)
  replaced[#replaced + 1] = key
  redis.log(redis.LOG_WARNING, 'traffic: ' .. key .. ' held a field that was not ours, set anew')
end

--: piece replace needs replaced
-- Writes: a key found of another kind, deleted (and then written as ours,
-- or left as lost), and named.
local function replace(key)
  redis.call('DEL', key)
  replaced[#replaced + 1] = key
  redis.log(redis.LOG_WARNING, 'traffic: ' .. key .. ' held another kind of value and was replaced')
end

--: piece write_guards needs replace anew
-- Writes: the guards `words` (field, sequence, ...) into the writer's hash,
-- which then lives ttl seconds; a hash of another kind (`other`) is
-- replaced first, and one whose guards were not all ours (`lost`) named.
local function write_guards(writer, words, ttl, other, lost)
  if other then
    replace(writer)
  elseif lost then
    anew(writer)
  end
  for i = 1, #words, 1000 do redis.call('HSET', writer, unpack(words, i, math.min(#words, i + 999))) end
  redis.call('EXPIRE', writer, ttl)
end

--: piece send
-- Writes: one command per thousand words at most (Lua's stack has a bound).
local function send(verb, key, words)
  for i = 1, #words, 1000 do
    redis.call(verb, key, unpack(words, i, math.min(#words, i + 999)))
  end
end

--: piece small
-- Whether a stored counter is plain digits below 10^15 (or absent):
-- HINCRBY takes such a counter as it is, and fewer than 9,000 raises of it
-- by increments below 10^15 cannot carry it past MAX. Anything else is
-- checked digit by digit (`counter`, `plus`). (The increments the scripts
-- take are plain digits, as the stores write them: their length tells.)
local function small(s)
  return not s or s == '0' or (#s < 16 and string.find(s, '^[1-9]%d*$') ~= nil)
end

--: piece raise_check needs counter plus small failed
-- Reads: how the counters "upload" and "download" of `key`, as an HMGET
-- of them answered (v), take up and down: 'add' (HINCRBY each), 'set'
-- with the sums (HSET), or 'range' when one would leave its range; then
-- what raise_write must mend first: 'key' when the key holds another kind
-- (it is replaced, and raised as a new one), 'field' when a field is not
-- a counter (it is set anew, as if it held what was last moved of it,
-- "last_flushed_<field>", or 0: what every reader counts it as, so nothing
-- it hid is moved twice and the raise is moved whole).
local function raise_check(v, up, down, key)
  local fix
  if failed(v) then
    if string.sub(v.err, 1, 9) ~= 'WRONGTYPE' then error(v) end
    v, fix = {}, 'key'
  end
  local a, b = v[1] or nil, v[2] or nil
  if #up < 16 and #down < 16 and small(a) and small(b) then return 'add', nil, nil, fix end
  a, b = counter(a), counter(b)
  if not a or not b then
    local moved = redis.call('HMGET', key, 'last_flushed_upload', 'last_flushed_download')
    a = a or counter(moved[1] or nil) or '0'
    b = b or counter(moved[2] or nil) or '0'
    fix = 'field'
  end
  local over_a, over_b
  a, over_a = plus(a, up)
  b, over_b = plus(b, down)
  if over_a or over_b then return 'range' end
  return 'set', a, b, fix
end

--: piece raise_write needs replace anew
-- Writes: the raise raise_check decided, of "upload" by up and "download"
-- by down ('add'), or to the sums it gave ('set'), after the mending it
-- named (`fix`).
local function raise_write(key, mode, up, down, new_up, new_down, fix)
  if fix == 'key' then
    replace(key)
  elseif fix == 'field' then
    anew(key)
    redis.call('HSET', key, 'upload', new_up, 'download', new_down)
    return
  end
  if mode == 'add' then
    if up ~= '0' then redis.call('HINCRBY', key, 'upload', up) end
    if down ~= '0' then redis.call('HINCRBY', key, 'download', down) end
  elseif up ~= '0' and down ~= '0' then
    redis.call('HSET', key, 'upload', new_up, 'download', new_down)
  elseif up ~= '0' then
    redis.call('HSET', key, 'upload', new_up)
  elseif down ~= '0' then
    redis.call('HSET', key, 'download', new_down)
  end
end

--: piece set_write needs failed replace
-- Writes: the member into the set (verb SADD) or out of it (SREM); a set
-- of another kind is written anew, or goes. The set's kind is checked by
-- this write itself: one answered WRONGTYPE (through redis.pcall) wrote
-- nothing, and DEL and SADD then cannot fail. Any other error (Redis full,
-- or refusing writes) comes only at a script's first write, when nothing
-- is written yet, and ends it.
local function set_write(verb, key, member)
  local r = redis.pcall(verb, key, member)
  if not failed(r) then return end
  if string.sub(r.err, 1, 9) ~= 'WRONGTYPE' then error(r) end
  replace(key)
  if verb == 'SADD' then redis.call('SADD', key, member) end
end

--: piece is_member needs failed
-- Reads: whether the member is in the set; nil when the key holds another
-- kind.
local function is_member(key, member)
  local r = redis.pcall('SISMEMBER', key, member)
  if failed(r) then return nil end
  return r == 1
end

--: piece day
-- Each business day's sums of its buckets (the layout is described in
-- redis_hourly_traffic_cache.hpp). Every script that raises or deletes
-- buckets changes its day's sums in the same step.
--
-- Every kept sum carries a mark of its own, written with it, so that a sum
-- that is gone (evicted, deleted by hand, or replaced for holding another
-- kind) is told from one that never was: "whole" = "1" in the day's
-- "total", "subs" and "resources" hashes, "hours" in its version; and per
-- subscription with traffic that day, "sub:<id>" in the version, "whole"
-- in its hour sums and the member "whole" in its resource set. A day that
-- misses any of them, or holds a key of another kind or a sum that is not
-- a counter, is built again, whole, before it is read. A raise tells its
-- day's sums by their keys alone (EXISTS, one call): a key that is gone
-- takes its mark with it, and a sum it then finds holding another kind or
-- no counter goes (a derived key, replaced as a lost one), so that the
-- next read builds the day.
--
-- A sum over everyone's traffic (a day's totals, a resource's sum) that
-- cannot take an increment stays at MAX, marked "<field>:clamped", and is
-- never lowered again until it is built anew; a subscription's own sums
-- (its day and hour sums) refuse it.

local function day_key(day, kind)
  return DAY_PREFIX .. day .. ':' .. kind
end

-- The subscription's sums of the day per hour and type, "<HH>:<type>:".
local function hour_sums(day, sub)
  return day_key(day, 'use:' .. sub)
end

--: piece hour_sets
-- Each hour's set of bucket keys carries the member HOUR_MARK once it is
-- known to list every bucket of its hour. A raise adds its bucket to the
-- set, never the mark: a set that is gone (evicted, deleted) would come
-- back listing only the buckets raised since, and no script may list the
-- keyspace (SCAN) to find the others. The server does: it lists the
-- buckets of a day whose sets lack the mark, adds them and only then the
-- mark (hour_sets.lua). Until then no day is built from those sets: a
-- script that would build one writes nothing and answers
-- "HOURSETS <day> ..." (hour_sets_answer), and the server runs it again
-- once they are whole. A set may also hold the tokens of restores under
-- way (HOUR_TOKEN_PREFIX..., see hour_sets.lua); neither they nor the mark
-- is a bucket. An hour's set of another kind lists nothing a script could
-- trust: it counts as a set without its mark, and the restore deletes it
-- and lists its buckets again.

-- The answer of a script that met days whose hour sets lack their mark:
-- it writes nothing.
local function hour_sets_answer(days)
  return redis.error_reply('HOURSETS ' .. table.concat(days, ' '))
end

--: piece build_day needs count split failed day
-- Reads: the day's sums made from its buckets, to replace every sum it
-- had (written by write_built): those of the subscriptions its version
-- names, of the subscriptions it finds buckets of, and of `for_sub` (the
-- subscription the caller raises or reads) go first, so a sum that
-- survived is not counted twice. A build cannot refuse: every sum that
-- would leave the range is held at MAX, marked. Returns {day, dels,
-- values (per hash, field → digits), members (per set, member → true),
-- named (subscription ids), clamped, take (take(id): subscription id's
-- sums go too, as for_sub's)}; or nil when one of the day's hour sets
-- lacks its mark, or holds another kind (no build can tell that hour's
-- buckets yet).
local function build_day(day, for_sub)
  local sets = {}
  for h = 0, 23 do sets[h + 1] = HOUR_SET_PREFIX .. day .. string.format('%02d', h) end
  for h = 1, 24 do
    -- A set of another kind counts as one without its mark: the restore
    -- replaces it.
    if redis.pcall('SISMEMBER', sets[h], HOUR_MARK) ~= 1 then return nil end
  end
  local d = {day = day, dels = {}, values = {}, members = {}, named = {}, clamped = 0}
  local gone = {}
  local function replace_sub(id)
    if gone[id] then return end
    gone[id] = true
    d.dels[#d.dels + 1] = hour_sums(day, id)
    d.dels[#d.dels + 1] = day_key(day, 'sub:' .. id)
  end
  if for_sub then replace_sub(for_sub) end
  d.take = replace_sub
  local fields = redis.pcall('HKEYS', day_key(day, 'version'))
  if not failed(fields) then
    for _, field in ipairs(fields) do
      local named = string.match(field, '^sub:(%d+)$')
      if named then replace_sub(named) end
    end
  end
  for _, kind in ipairs({'total', 'subs', 'resources', 'version'}) do d.dels[#d.dels + 1] = day_key(day, kind) end
  local sums = {}
  local function add(key, field, value)
    if value == '0' then return end
    local high, low = split(value)
    local t = sums[key]
    if not t then
      t = {}
      sums[key] = t
    end
    local s = t[field]
    if not s then
      t[field] = {high, low}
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
    for _, key in ipairs(redis.call('SMEMBERS', sets[h + 1])) do
      local sub, rtype, res = string.match(key, BUCKET_PATTERN)
      -- A member that is not a bucket (the mark, a restore's token, or a
      -- key of another kind) adds nothing, as in the reads.
      local v = sub and redis.pcall('HMGET', key, 'upload', 'download')
      if v and not failed(v) then
        local up, down = count(v[1] or nil), count(v[2] or nil)
        if up ~= '0' or down ~= '0' then
          replace_sub(sub)
          local stems = {{day_key(day, 'total'), rtype}, {day_key(day, 'resources'), rtype .. ':' .. res},
                         {day_key(day, 'subs'), sub .. ':' .. rtype}, {hour_sums(day, sub), hh .. ':' .. rtype}}
          for _, f in ipairs(stems) do
            add(f[1], f[2] .. ':upload', up)
            add(f[1], f[2] .. ':download', down)
          end
          d.named[sub] = true
          local set = day_key(day, 'sub:' .. sub)
          local m = d.members[set]
          if not m then
            m = {whole = true}
            d.members[set] = m
          end
          m[rtype .. ':' .. res] = true
        end
      end
    end
  end
  for _, kind in ipairs({'total', 'subs', 'resources'}) do sums[day_key(day, kind)] = sums[day_key(day, kind)] or {} end
  for id in pairs(d.named) do sums[hour_sums(day, id)] = sums[hour_sums(day, id)] or {} end
  for key, t in pairs(sums) do
    local values = {whole = '1'}
    for field, s in pairs(t) do
      if s[1] > 9223372036 or (s[1] == 9223372036 and s[2] > 854775807) then
        values[field] = MAX
        values[field .. ':clamped'] = '1'
        d.clamped = d.clamped + 1
      else
        values[field] = digits_of(s[1], s[2])
      end
    end
    d.values[key] = values
  end
  return d
end

--: piece write_built needs send stamp day
-- Writes: a built day in place of every sum it had, with its version
-- (`changes`: its change count, '0' for a build alone).
local function write_built(d, changes)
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
  local words = {'built', server_stamp(), 'changes', changes, 'hours', '1'}
  for id in pairs(d.named) do
    words[#words + 1] = 'sub:' .. id
    words[#words + 1] = '1'
  end
  send('HSET', version, words)
  redis.call('EXPIRE', version, DAY_TTL)
end

--: piece derived_add needs counter failed replace
-- Writes: a raise of a derived sum by `by`. A sum over everyone's traffic
-- (`shared`) that cannot take it stays at MAX, marked "<field>:clamped";
-- a sum the raise finds holding another kind, or a value that is not a
-- counter, goes (HINCRBY through redis.pcall wrote nothing): it is
-- replaced as a lost one, and its mark with it. Any other error comes only
-- at a script's first write, when nothing is written yet, and ends the
-- script. Returns true once added, 'clamped' when held, false once the
-- sum is gone (the rest of its raise is then not written).
local function derived_add(key, field, by, shared)
  local r = redis.pcall('HINCRBY', key, field, by)
  if not failed(r) then return true end
  local why = r.err
  if shared and string.find(why, 'overflow', 1, true) then
    redis.call('HSET', key, field, MAX, field .. ':clamped', '1')
    return 'clamped'
  end
  if string.sub(why, 1, 9) ~= 'WRONGTYPE' and not string.find(why, 'not an integer', 1, true) then error(r) end
  replace(key)
  return false
end

--: piece raise_day needs counter plus failed day build_day write_built derived_add stamp
-- Reads: the raise of one bucket's day sums by up and down (digits), with
-- the subscription's marks, checked; the day is built first where a sum or
-- a mark is gone, or a sum is not a counter. Returns what
-- write_raised_day writes (with `unmarked`, the day, when it is to be
-- built and its hour sets lack their mark: nothing is to be written), or
-- nil when a subscription's own sum of the day cannot take the bytes.
--
-- A script raising several buckets of one day passes each raise the same
-- table `many` ({} at first) and writes them with write_raised_days: the
-- raises add up (a subscription's own sum is read once and set to what
-- they all make), and a day to be built is built once, before the first
-- raise, every raise then adding to the build. A build among the raises
-- would sum the buckets as stored, without the raises checked before it:
-- a raise that finds the day to be built after others were checked
-- against it as kept sets many.again, and the script checks its raises
-- again from the first with {build = true}.

-- The raise r, checked, put into the build it is to be written with.
local function into_build(r)
  local d = r.built
  for i = 1, 4 do
    local values = d.values[r.keys[i]]
    if not values then
      values = {whole = '1'}
      d.values[r.keys[i]] = values
    end
    for j = 2 * i - 1, 2 * i do
      if (j % 2 == 1 and r.up or r.down) ~= '0' then
        values[r.fields[j]] = r.values[j]
        if r.clamps[j] then values[r.fields[j] .. ':clamped'] = '1' end
      end
    end
  end
  local m = d.members[r.set]
  if not m then
    m = {whole = true}
    d.members[r.set] = m
  end
  m[r.member] = true
  d.named[r.sub] = true
end

local function raise_day(day, sub, rtype, res, hh, up, down, many)
  local prefix = DAY_PREFIX .. day .. ':'
  local keys = {prefix .. 'total', prefix .. 'resources', prefix .. 'subs', prefix .. 'use:' .. sub}
  local member = rtype .. ':' .. res
  local stems = {rtype, member, sub .. ':' .. rtype, hh .. ':' .. rtype}
  local fields, values, exact = {}, {}, {}
  for i = 1, 4 do
    fields[2 * i - 1] = stems[i] .. ':upload'
    fields[2 * i] = stems[i] .. ':download'
  end
  local r = {day = day, sub = sub, up = up, down = down, keys = keys, fields = fields, values = values,
             exact = exact, clamps = {}, clamped = 0, set = prefix .. 'sub:' .. sub, member = member}
  local whole = false
  if not (many and (many.built or many.build)) then
    local version = redis.pcall('HMGET', prefix .. 'version', 'hours', 'sub:' .. sub)
    whole = not failed(version) and version[1]
    if whole then
      r.named = version[2]
      -- The day's three sums, and the subscription's hour sums and
      -- resource set when the version names it, none of them when it does
      -- not. EXISTS counts a key named four times four times, so the
      -- answer tells them apart: 3 + 4 + 4 is every one.
      local there = redis.call('EXISTS', keys[1], keys[2], keys[3], keys[4], keys[4], keys[4], keys[4], r.set, r.set,
                               r.set, r.set)
      whole = there == (r.named and 11 or 3)
    end
  end
  -- The subscription's own sums are checked here, before any write; the
  -- sums over everyone's traffic take any raise (held at MAX), so their
  -- raise checks itself (derived_add). Raised more than once by the
  -- script, an own sum is added up here and set.
  local short = not many and #up < 16 and #down < 16
  for i = 3, whole and 4 or 2 do
    local known = many and many[keys[i]]
    local a, b = known and known[fields[2 * i - 1]], known and known[fields[2 * i]]
    if not a then
      local h = redis.pcall('HMGET', keys[i], fields[2 * i - 1], fields[2 * i])
      if failed(h) then
        whole = false
        break
      end
      a, b = h[1] or '0', h[2] or '0'
      if not short or #a > 15 or #b > 15 then
        a, b = counter(a), counter(b)
        if not a or not b then
          whole = false
          break
        end
      end
    end
    exact[i] = not short or #a > 15 or #b > 15
    values[2 * i - 1], values[2 * i] = a, b
  end
  if not whole then
    r.built = many and many.built
    if r.built then
      r.built.take(sub)
    elseif many and many.raised then
      -- Raises before it were checked against the day as kept: all
      -- again, the build first.
      many.again = true
      return r
    else
      r.built = build_day(day, sub)
      if not r.built then
        -- Its hour sets first (hour_sets_answer).
        r.unmarked = day
        return r
      end
      if many then many.built = r.built end
    end
    for i = 1, 4 do
      local built = r.built.values[keys[i]] or {}
      values[2 * i - 1] = built[fields[2 * i - 1]] or '0'
      values[2 * i] = built[fields[2 * i]] or '0'
      exact[i] = true
    end
  end
  for i = 1, 4 do
    if exact[i] then
      for j = 2 * i - 1, 2 * i do
        local sum, over = plus(values[j], j % 2 == 1 and up or down)
        if over then
          -- The subscription's own sums (subs, and its hour sums) refuse.
          if i > 2 then return nil end
          r.clamps[j] = true
          r.clamped = r.clamped + 1
        end
        values[j] = sum
      end
    end
  end
  if many then
    if r.built then
      into_build(r)
    else
      many.raised = true
      for i = 3, 4 do
        local known = many[keys[i]] or {}
        many[keys[i]] = known
        known[fields[2 * i - 1]], known[fields[2 * i]] = values[2 * i - 1], values[2 * i]
      end
    end
  end
  return r
end

-- Writes: the day of a bucket that was mended (raise_check's `fix`: it
-- held another kind, or a field that was no counter, in place of bytes the
-- day's kept sums still count) loses its version, so that every read and
-- raise builds the day again from the buckets as they now stand.
local function unbuild_day(day)
  redis.call('DEL', DAY_PREFIX .. day .. ':version')
end

-- Writes: the raise raise_day checked (without `many`).
local function write_raised_day(r)
  local up, down = r.up, r.down
  if r.built then
    into_build(r)
    r.clamped = r.clamped + r.built.clamped
    return write_built(r.built, '1')
  end
  local version = DAY_PREFIX .. r.day .. ':version'
  for i = 1, 4 do
    local key = r.keys[i]
    for j = 2 * i - 1, 2 * i do
      local by = j % 2 == 1 and up or down
      if by ~= '0' then
        if not r.exact[i] then
          local added = derived_add(key, r.fields[j], by, i <= 2)
          if not added then break end
          if added == 'clamped' then r.clamped = r.clamped + 1 end
        elseif r.clamps[j] then
          redis.call('HSET', key, r.fields[j], r.values[j], r.fields[j] .. ':clamped', '1')
        else
          redis.call('HSET', key, r.fields[j], r.values[j])
        end
      end
    end
    redis.call('EXPIRE', key, DAY_TTL)
  end
  if not r.named then
    -- The subscription's first bucket of the day: its sums' marks.
    redis.call('HSET', r.keys[4], 'whole', '1')
    redis.call('HSET', version, 'sub:' .. r.sub, '1')
    redis.call('SADD', r.set, 'whole')
  end
  local added = redis.pcall('SADD', r.set, r.member)
  if failed(added) then
    -- A resource set of another kind: written anew without its mark, so
    -- that the next read of the day builds it.
    replace(r.set)
    redis.call('SADD', r.set, r.member)
  end
  redis.call('EXPIRE', r.set, DAY_TTL)
  -- Every change of a day's sums moves its version; a count that cannot
  -- go on starts again under a new build time.
  local changed = redis.pcall('HINCRBY', version, 'changes', 1)
  if failed(changed) then redis.call('HSET', version, 'changes', '0', 'built', server_stamp()) end
  redis.call('EXPIRE', version, DAY_TTL)
end

--: piece raise_days needs raise_day
-- Writes: the raises raise_day checked with one table `many`, their build
-- once; returns how many sums over everyone's traffic stayed at their
-- maximum.
local function write_raised_days(many, raised)
  local clamped = 0
  for _, r in ipairs(raised) do
    if not r.built then write_raised_day(r) end
    clamped = clamped + r.clamped
  end
  if many.built then
    write_built(many.built, '1')
    clamped = clamped + many.built.clamped
  end
  return clamped
end

--: piece day_hours needs failed day build_day
-- Reads: the subscription's hour sums of the day as HGETALL gives them;
-- where the day must be built first, its build too (for write_built), or
-- nil when its hour sets lack their mark.
local function day_hours(day, sub)
  local v = redis.pcall('HMGET', day_key(day, 'version'), 'hours', 'sub:' .. sub)
  if not failed(v) and v[1] then
    -- Read either way: a read costs the same whatever the subscription's
    -- traffic.
    local h = redis.pcall('HGETALL', hour_sums(day, sub))
    if not v[2] then return {} end
    if not failed(h) then
      for i = 1, #h, 2 do
        if h[i] == 'whole' then return h end
      end
    end
  end
  local d = build_day(day, sub)
  if not d then return nil end
  local out = {}
  for field, value in pairs(d.values[hour_sums(day, sub)] or {}) do
    out[#out + 1] = field
    out[#out + 1] = value
  end
  return out, d
end

--: piece day_whole needs failed is_member day
-- Reads: whether the day's sums are whole (and, given a subscription, its
-- own sums of the day too).
local function day_whole(day, sub)
  local v = redis.pcall('HMGET', day_key(day, 'version'), 'hours', 'sub:' .. (sub or ''))
  if failed(v) or not v[1] then return false end
  for _, kind in ipairs({'total', 'subs', 'resources'}) do
    local h = redis.pcall('HMGET', day_key(day, kind), 'whole')
    if failed(h) or not h[1] then return false end
  end
  if not sub or not v[2] then return true end
  local h = redis.pcall('HMGET', hour_sums(day, sub), 'whole')
  return not failed(h) and h[1] and is_member(day_key(day, 'sub:' .. sub), 'whole')
end

--: piece lower_day needs count minus plus failed replace stamp day
-- Taking buckets that are being deleted off their day's sums, when those
-- are whole; a sum back at 0 goes, a sum held at its maximum stays. A sum
-- of another kind, or one that is not a counter, is replaced. A day found
-- not whole, or made so, loses its version: the sums it still has count
-- the deleted buckets, so every read and raise builds it again from the
-- buckets left.

-- Reads: the day's version and marks, for lower_day.
local function new_lowering(day)
  local l = {day = day, values = {}, bad = {}, changed = false}
  local v = redis.pcall('HMGET', day_key(day, 'version'), 'hours', 'changes')
  l.whole = not failed(v) and v[1]
  if failed(v) then l.bad[day_key(day, 'version')] = true end
  if l.whole then l.changes = v[2] or nil end
  for _, kind in ipairs({'total', 'subs', 'resources'}) do
    local key = day_key(day, kind)
    local h = redis.pcall('HMGET', key, 'whole')
    if failed(h) then
      l.bad[key] = true
      l.whole = false
    elseif not h[1] then
      l.whole = false
    end
  end
  return l
end

-- Reads: `by` taken off a sum's field (its value and its mark read once).
local function lower_sum(l, key, field, by)
  if by == '0' or l.bad[key] then return end
  local values = l.values[key]
  if not values then
    values = {}
    l.values[key] = values
  end
  if values[field] == nil then
    local h = redis.pcall('HMGET', key, field, field .. ':clamped')
    local now = not failed(h) and counter(h[1] or nil)
    if not now then
      l.bad[key] = true
      l.values[key] = nil
      return
    end
    if h[2] then
      values[field] = false
    else
      values[field] = now
    end
  end
  if values[field] then
    values[field] = minus(values[field], by)
    l.changed = true
  end
end

-- Reads: a bucket's bytes taken off its day's sums.
local function lower_day(l, key, up, down)
  local sub, rtype, res = string.match(key, BUCKET_PATTERN)
  if not sub or not l.whole then return end
  up, down = count(up), count(down)
  local hh = string.match(key, BUCKET_HOUR)
  local day = l.day
  local sums = {{day_key(day, 'total'), rtype}, {day_key(day, 'resources'), rtype .. ':' .. res},
                {day_key(day, 'subs'), sub .. ':' .. rtype}}
  if hh then sums[4] = {hour_sums(day, sub), hh .. ':' .. rtype} end
  for _, s in ipairs(sums) do
    lower_sum(l, s[1], s[2] .. ':upload', up)
    lower_sum(l, s[1], s[2] .. ':download', down)
  end
end

-- Writes: the lowered sums, and the change of the day's version.
local function write_lowered(l)
  for key in pairs(l.bad) do replace(key) end
  if not l.whole or next(l.bad) then
    redis.call('DEL', day_key(l.day, 'version'))
    return
  end
  for key, values in pairs(l.values) do
    for field, value in pairs(values) do
      if value == '0' then
        redis.call('HDEL', key, field)
      elseif value then
        redis.call('HSET', key, field, value)
      end
    end
  end
  if not l.changed then return end
  local version = day_key(l.day, 'version')
  local changes, over = counter(l.changes), true
  if changes then changes, over = plus(changes, '1') end
  if over then
    redis.call('HSET', version, 'changes', '0', 'built', server_stamp())
  else
    redis.call('HSET', version, 'changes', changes)
  end
  redis.call('EXPIRE', version, DAY_TTL)
end

--: piece hour_cleanup needs failed hour_sets lower_day
-- Reads: the buckets an hour's set lists (its members but the mark and a
-- restore's token), each taken off a lowering of its day (new_lowering);
-- each(key, up, down) is handed every bucket that holds some, as HMGET
-- found it. Returns the buckets and the lowering, or nil when the set
-- lacks its mark or holds another kind (the script answers
-- hour_sets_answer, and the restore replaces it).
local function read_hour(set, day, each)
  local buckets, marked = {}, false
  local members = redis.pcall('SMEMBERS', set)
  if failed(members) then return nil end
  for _, member in ipairs(members) do
    if member == HOUR_MARK then
      marked = true
    elseif string.sub(member, 1, #HOUR_TOKEN_PREFIX) ~= HOUR_TOKEN_PREFIX then
      buckets[#buckets + 1] = member
    end
  end
  if not marked then return nil end
  local l = new_lowering(day)
  for _, key in ipairs(buckets) do
    local v = redis.pcall('HMGET', key, 'upload', 'download')
    if not failed(v) and (v[1] or v[2]) then
      if each then each(key, v[1] or nil, v[2] or nil) end
      lower_day(l, key, v[1] or nil, v[2] or nil)
    end
  end
  return buckets, l
end

-- Writes: the day's sums lowered, then the hour's buckets and set gone.
local function delete_hour(set, buckets, l)
  write_lowered(l)
  for i = 1, #buckets, 1000 do redis.call('DEL', unpack(buckets, i, math.min(#buckets, i + 999))) end
  redis.call('DEL', set)
end

--: piece staged_keys
-- Per subscription, the sum of what its staged pairs hold beyond their
-- last move ("upload", "download"), kept by the scripts that stage and
-- move, and beside it the time each of those pairs expires (a sorted set
-- scored by the server's clock). A pair that expires before it is moved
-- takes its bytes with it: a sum that may still count such a pair is
-- dropped and built again from the pairs, as the pairs read one by one
-- would count. While no sum is kept, the scripts leave it to the next read.
-- The due set carries the member "whole" (scored +inf), written with the
-- sum: a sum whose due set is gone is dropped by the next raise or move
-- and built again by the next read. Both live a day from their build: a
-- raise does not prolong them, and the read after they went builds them
-- again.
local function staged_keys(key)
  local sub = string.match(key, STAGING_KEY)
  if not sub then return nil end
  return STAGED_SUM_PREFIX .. sub, STAGED_DUE_PREFIX .. sub
end

--: piece read_staged needs counter small failed staged_keys
-- Reads: a subscription's staged sum (keys `sum` and `due`, staged_keys'
-- answer for one of its pairs) as a raise or a move finds it: {sum, due,
-- up, down (digits), small (both below 10^15)}, `live` when it is kept and
-- whole, `drop` when it must go (no "whole" in its due set, a key of
-- another kind, a value that is not a counter). Nil without keys (a
-- staging key that names no subscription).
local function read_staged(sum, due)
  if not sum then return nil end
  local s = {sum = sum, due = due}
  local v = redis.pcall('HMGET', sum, 'upload', 'download')
  if failed(v) then
    s.drop, s.bad_sum = true, true
    return s
  end
  if not v[1] and not v[2] then return s end
  local whole = redis.pcall('ZSCORE', due, 'whole')
  local a, b = v[1] or nil, v[2] or nil
  s.small = small(a) and small(b)
  if s.small then
    s.up, s.down = a or '0', b or '0'
  else
    s.up, s.down = counter(a), counter(b)
  end
  if failed(whole) then
    s.drop, s.bad_due = true, true
  elseif not s.up or not s.down then
    s.drop, s.bad_sum = true, true
  elseif not whole then
    s.drop = true
  else
    s.live = true
  end
  return s
end

--: piece drop_staged needs replace
-- Writes: a staged sum read_staged (or a raise) found must go, with its
-- due set; the next read builds both.
local function drop_staged(s)
  if s.bad_sum then replace(s.sum) else redis.call('DEL', s.sum) end
  if s.bad_due then replace(s.due) else redis.call('DEL', s.due) end
end

--: piece staged_total needs count plus minus failed replace
-- Reads: what the pairs of a subscription's index hold beyond their last
-- move, read one by one, as {upload, download} digits (held at MAX); each
-- pair that holds some is handed to each(key) when given. Also returns the
-- pairs gone (or of another kind), which leave the index, and whether the
-- index holds another kind.
local function staged_total(index, each)
  local up, down, gone = '0', '0', {}
  local list = redis.pcall('SMEMBERS', index)
  if failed(list) then return {up, down}, gone, true end
  for _, key in ipairs(list) do
    local v = redis.pcall('HMGET', key, 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
    if failed(v) or (not v[1] and not v[2]) then
      gone[#gone + 1] = key
    else
      local du = minus(count(v[1] or nil), count(v[3] or nil))
      local dd = minus(count(v[2] or nil), count(v[4] or nil))
      up = plus(up, du)
      down = plus(down, dd)
      if each and (du ~= '0' or dd ~= '0') then each(key) end
    end
  end
  return {up, down}, gone, false
end

-- Writes: the pairs staged_total found gone leave the index (an index of
-- another kind goes).
local function write_staged_total(index, gone, bad)
  if bad then
    replace(index)
    return
  end
  if #gone > 0 then
    for i = 1, #gone, 1000 do redis.call('SREM', index, unpack(gone, i, math.min(#gone, i + 999))) end
  end
end

--: piece staged_sum needs counter now failed staged_total drop_staged
-- Reads: the subscription's staged sum as {upload, download} digits, built
-- from its index where it is missing or may count an expired pair (a
-- pair's time comes from the server's clock a little after its expiry was
-- set, so pairs within a few seconds of it are looked at); with the build,
-- when there is one, for write_staged_sum. A staged sum or due set of
-- another kind is built, and replaced by the build.
local function staged_sum(sum, due, index)
  local v = redis.pcall('HMGET', sum, 'upload', 'download')
  local whole = redis.pcall('ZSCORE', due, 'whole')
  local soon = redis.pcall('ZRANGEBYSCORE', due, '-inf', server_now() + 2)
  local bad_sum, bad_due = failed(v), failed(whole)
  if not bad_sum and not bad_due and (v[1] or v[2]) and whole then
    local up, down = counter(v[1] or nil), counter(v[2] or nil)
    local fresh = up and down
    for i = 1, fresh and #soon or 0 do
      if redis.call('EXISTS', soon[i]) == 0 then
        fresh = false
        break
      end
    end
    if fresh then return {up, down} end
  end
  local b = {sum = sum, due = due, index = index, scores = {}, bad_sum = bad_sum, bad_due = bad_due}
  local now = server_now()
  b.total, b.gone, b.bad_index = staged_total(index, function(key)
    local ttl = redis.call('PTTL', key)
    b.scores[#b.scores + 1] = ttl >= 0 and now + ttl / 1000 or '+inf'
    b.scores[#b.scores + 1] = key
  end)
  return b.total, b
end

-- Writes: the staged sum staged_sum built.
local function write_staged_sum(b)
  drop_staged(b)
  write_staged_total(b.index, b.gone, b.bad_index)
  b.scores[#b.scores + 1] = '+inf'
  b.scores[#b.scores + 1] = 'whole'
  for i = 1, #b.scores, 1000 do redis.call('ZADD', b.due, unpack(b.scores, i, math.min(#b.scores, i + 999))) end
  redis.call('HSET', b.sum, 'upload', b.total[1], 'download', b.total[2])
  redis.call('EXPIRE', b.sum, STAGED_TTL)
  redis.call('EXPIRE', b.due, STAGED_TTL)
end

--: piece stage needs plus small now failed raise_check raise_write set_write read_staged drop_staged
-- Reads: the raise of one staged pair (its hash `key`, by up and down,
-- digits, '0' for nothing) with its subscription's staged sum `s` (as
-- read_staged found it, shared by the pairs of one subscription; its
-- `small` cleared beforehand when a raise of it is not below 10^15),
-- checked. Returns the pair's fate, 'range' when its counters or its
-- staged sum cannot take the bytes (nothing of it is then written), or
-- nil and what write_pair needs: raise_check's mode, sums and mending,
-- and whether the pair's hash exists (a hash of another kind is no pair).
local function check_pair(key, up, down, s)
  local v = redis.pcall('HMGET', key, 'upload', 'download')
  local mode, new_up, new_down, fix = raise_check(v, up, down, key)
  if mode == 'range' then return mode end
  local exists = fix ~= 'key' and (v[1] or v[2])
  if fix and s and s.live then
    -- What the pair held unmoved is gone with what was not ours: the
    -- staged sum that counts it goes too, and the next read builds it.
    s.live, s.drop = false, true
  end
  if s and s.live then
    if not exists and redis.pcall('ZSCORE', s.due, key) then
      -- The pair expired unmoved: the sum may still count it.
      s.live, s.drop = false, true
    elseif not s.small then
      -- Added up here, digit by digit, and set by finish_staged.
      local sum_up, over_up = plus(s.up, up)
      local sum_down, over_down = plus(s.down, down)
      if over_up or over_down then return 'range' end
      s.up, s.down = sum_up, sum_down
    end
  end
  return nil, mode, new_up, new_down, exists, fix
end

-- Writes: the raise check_pair checked, with the pair's place in the
-- active set and its index; its hash and its index then live ttl seconds.
local function write_pair(key, index, up, down, mode, new_up, new_down, exists, fix, s, active, ttl)
  raise_write(key, mode, up, down, new_up, new_down, fix)
  redis.call('EXPIRE', key, ttl)
  if s and s.live then
    if s.small then raise_write(s.sum, 'add', up, down) end
    if exists or up ~= '0' or down ~= '0' then redis.call('ZADD', s.due, server_now() + tonumber(ttl), key) end
    s.raised = true
  end
  set_write('SADD', active, key)
  set_write('SADD', index, key)
  redis.call('EXPIRE', index, ttl)
end

-- Writes: a staged sum once its pairs are written: dropped, or set when
-- added up digit by digit. (A raise does not prolong it: it lives a day
-- from its build, and once gone the next read builds it again.)
local function finish_staged(s)
  if s.drop then
    drop_staged(s)
  elseif s.raised and not s.small then
    redis.call('HSET', s.sum, 'upload', s.up, 'download', s.down)
  end
end

--: piece stage_pair needs stage
-- One pair's raise (see check_pair) with its place in the active set and
-- its index, checked and then written: nil once written, or check_pair's
-- fate, nothing written.
local function stage_pair(key, index, up, down, active, ttl)
  local s = read_staged(staged_keys(key))
  if s and (#up > 15 or #down > 15) then s.small = false end
  local fate, mode, new_up, new_down, exists, fix = check_pair(key, up, down, s)
  if fate then return fate end
  write_pair(key, index, up, down, mode, new_up, new_down, exists, fix, s, active, ttl)
  if s then finish_staged(s) end
end
