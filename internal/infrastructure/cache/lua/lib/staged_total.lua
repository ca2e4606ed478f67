--: needs count plus minus failed replace
-- Reads: what the pairs of a subscription's index hold beyond their last
-- move, read one by one, as {upload, download} digits (held at MAX); each
-- pair that holds some is handed to each(key) when given. Also returns the
-- pairs gone (or of another kind), which leave the index, whether the
-- index holds another kind, and whether the pairs read are every pair of
-- the subscription that may hold bytes not yet moved (lib/restore.lua):
-- the index carries its mark (INDEX_MARK), or, when `complete` is given,
-- the index lacks it (or holds another kind, which lists nothing) and the
-- staging active set carries its own (ACTIVE_MARK) and is small enough to
-- be listed here (ACTIVE_LISTED_MAX members at most): its pairs of this
-- subscription are read too, and returned next, to be written into the
-- index with the mark. An active set without its mark (lost, or another
-- kind) lists no index whole until the server restores it: last,
-- `waiting` says so, and the pairs the index lists are all that is read.
-- The mark and a restore's token are no pairs: never read, and never
-- gone.
local function staged_total(index, each, complete)
  local up, down, gone, marked = '0', '0', {}, false
  local function read(key)
    local v = redis.pcall('HMGET', key, 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
    if failed(v) or (not v[1] and not v[2]) then return false end
    local du = minus(count(v[1] or nil), count(v[3] or nil))
    local dd = minus(count(v[2] or nil), count(v[4] or nil))
    up = plus(up, du)
    down = plus(down, dd)
    if each and (du ~= '0' or dd ~= '0') then each(key) end
    return true
  end
  local list = redis.pcall('SMEMBERS', index)
  local bad = failed(list)
  for _, key in ipairs(bad and {} or list) do
    if key == INDEX_MARK then
      marked = true
    elseif string.sub(key, 1, #INDEX_TOKEN_PREFIX) ~= INDEX_TOKEN_PREFIX and not read(key) then
      gone[#gone + 1] = key
    end
  end
  if marked or not complete then return {up, down}, gone, bad, marked end
  local whole = redis.pcall('SISMEMBER', STAGING_ACTIVE, ACTIVE_MARK)
  if failed(whole) or whole == 0 then return {up, down}, gone, bad, false, nil, true end
  -- Scripts run one at a time, so the active set listed here is whole for
  -- the index written at this script's end.
  local n = redis.call('SCARD', STAGING_ACTIVE)
  if n > tonumber(ACTIVE_LISTED_MAX) then return {up, down}, gone, bad, false end
  local listed, known = {}, {}
  if n > 0 then
    local sub = string.sub(index, #INDEX_PREFIX + 1)
    -- Most members are other subscriptions' pairs: a plain look at a key's
    -- end (no new string) passes them over, and the pattern judges the few
    -- that end in this subscription's id.
    local tail = ':' .. sub
    for _, key in ipairs(bad and {} or list) do known[key] = true end
    for _, key in ipairs(redis.call('SMEMBERS', STAGING_ACTIVE)) do
      if string.find(key, tail, #key - #tail + 1, true) and not known[key]
        and string.match(key, STAGING_KEY) == sub and read(key) then
        listed[#listed + 1] = key
      end
    end
  end
  return {up, down}, gone, bad, true, listed
end

-- Writes: the pairs staged_total found gone leave the index (an index of
-- another kind goes); the pairs it listed from the active set, if it did,
-- go in with the mark, and the index then lives STAGED_TTL seconds.
local function write_staged_total(index, gone, bad, listed)
  if bad then
    replace(index)
  elseif #gone > 0 then
    for i = 1, #gone, 1000 do redis.call('SREM', index, unpack(gone, i, math.min(#gone, i + 999))) end
  end
  if not listed then return end
  listed[#listed + 1] = INDEX_MARK
  for i = 1, #listed, 1000 do redis.call('SADD', index, unpack(listed, i, math.min(#listed, i + 999))) end
  redis.call('EXPIRE', index, STAGED_TTL)
end
