--: needs replace anew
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
