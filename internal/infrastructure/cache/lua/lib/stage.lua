--: needs plus small now failed raise_check raise_write set_write read_staged drop_staged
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
-- active set and its index (never the index's mark: an index that was lost
-- comes back without it, lib/restore.lua); its hash and its index then
-- live ttl seconds.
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
