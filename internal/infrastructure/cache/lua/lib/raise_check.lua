--: needs counter plus small failed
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
