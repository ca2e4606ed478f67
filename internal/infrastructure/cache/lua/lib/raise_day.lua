--: needs counter plus failed day build_day write_built derived_add stamp clamp unbuild_day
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
      values = {[DAY_MARK] = '1'}
      d.values[r.keys[i]] = values
    end
    for j = 2 * i - 1, 2 * i do
      if (j % 2 == 1 and r.up or r.down) ~= '0' then
        values[r.fields[j]] = r.values[j]
        if r.clamps[j] then
          local field, held, mark, on = clamp(r.fields[j])
          values[field], values[mark] = held, on
        end
      end
    end
  end
  local m = d.members[r.set]
  if not m then
    m = {[DAY_MARK] = true}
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
    local version = redis.pcall('HMGET', prefix .. 'version', DAY_HOURS_MARK, DAY_SUB_MARK .. sub)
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
        -- Its hour sets first (restore_answer).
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
          redis.call('HSET', key, clamp(r.fields[j]))
        else
          redis.call('HSET', key, r.fields[j], r.values[j])
        end
      end
    end
    redis.call('EXPIRE', key, DAY_TTL)
  end
  if not r.named then
    -- The subscription's first bucket of the day: its sums' marks.
    redis.call('HSET', r.keys[4], DAY_MARK, '1')
    redis.call('HSET', version, DAY_SUB_MARK .. r.sub, '1')
    redis.call('SADD', r.set, DAY_MARK)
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
  local changed = redis.pcall('HINCRBY', version, DAY_CHANGES, 1)
  if failed(changed) then redis.call('HSET', version, DAY_CHANGES, '0', DAY_BUILT, server_stamp()) end
  redis.call('EXPIRE', version, DAY_TTL)
end
