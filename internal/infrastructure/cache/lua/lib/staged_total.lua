--: needs count plus minus failed replace
-- Reads: what the pairs of a subscription's index hold beyond their last
-- move, read one by one, as {upload, download} digits (held at MAX); each
-- pair that holds some is handed to each(key) when given. Also returns the
-- pairs gone (or of another kind), which leave the index, whether the
-- index holds another kind, and whether it carries its mark (INDEX_MARK,
-- lib/restore.lua: it lists every pair that may hold bytes not yet
-- moved). The mark and a restore's token are no pairs: never read, and
-- never gone.
local function staged_total(index, each)
  local up, down, gone, marked = '0', '0', {}, false
  local list = redis.pcall('SMEMBERS', index)
  if failed(list) then return {up, down}, gone, true, false end
  for _, key in ipairs(list) do
    if key == INDEX_MARK then
      marked = true
    elseif string.sub(key, 1, #INDEX_TOKEN_PREFIX) ~= INDEX_TOKEN_PREFIX then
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
  end
  return {up, down}, gone, false, marked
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
