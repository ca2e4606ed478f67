--: needs count split carry failed day clamp
-- Reads: the day's sums made from its buckets, to replace every sum it
-- had (written by write_built): those of the subscriptions its version
-- names, of the subscriptions it finds buckets of, and of `for_sub` (the
-- subscription the caller raises or reads) go first, so a sum that
-- survived is not counted twice. A build cannot refuse: every sum that
-- would leave the range is held at MAX, marked. Returns {day, dels, bad
-- (the keys of dels found holding another kind: they go named, as
-- replaced), values (per hash, field → digits), members (per set, member
-- → true), named (subscription ids), clamped, take (take(id): subscription
-- id's sums go too, as for_sub's)}; or nil when one of the day's hour sets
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
  local d = {day = day, dels = {}, bad = {}, values = {}, members = {}, named = {}, clamped = 0}
  -- A sum found of another kind than its own held nothing of ours.
  local function goes(key, kind)
    d.dels[#d.dels + 1] = key
    local found = redis.call('TYPE', key).ok
    if found ~= 'none' and found ~= kind then d.bad[key] = true end
  end
  local gone = {}
  local function replace_sub(id)
    if gone[id] then return end
    gone[id] = true
    goes(hour_sums(day, id), 'hash')
    goes(day_key(day, 'sub:' .. id), 'set')
  end
  if for_sub then replace_sub(for_sub) end
  d.take = replace_sub
  local fields = redis.pcall('HKEYS', day_key(day, 'version'))
  if not failed(fields) then
    for _, field in ipairs(fields) do
      local named = string.match(field, DAY_SUB_FIELD)
      if named then replace_sub(named) end
    end
  end
  for _, kind in ipairs({'total', 'subs', 'resources', 'version'}) do goes(day_key(day, kind), 'hash') end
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
    s[1], s[2] = add_pieces(s[1], s[2], high, low)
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
            m = {[DAY_MARK] = true}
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
    local values = {[DAY_MARK] = '1'}
    for field, s in pairs(t) do
      if past_max(s[1], s[2]) then
        local _, held, mark, on = clamp(field)
        values[field], values[mark] = held, on
        d.clamped = d.clamped + 1
      else
        values[field] = digits_of(s[1], s[2])
      end
    end
    d.values[key] = values
  end
  return d
end
