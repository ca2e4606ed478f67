--: needs failed set_write
-- Records what a move took in, when the hash is still the generation that
-- was read; leaves the active set only when nothing arrived since.
-- KEYS: rule hash, active set. ARGV: upload, download, rule id, TTL, gen.

local v = redis.pcall('HMGET', KEYS[1], 'gen', 'upload', 'download')
if failed(v) or (not v[1] and not v[2] and not v[3]) or (v[1] or '') ~= ARGV[5] then return 0 end

redis.call('HSET', KEYS[1], 'last_flushed_upload', ARGV[1], 'last_flushed_download', ARGV[2])
redis.call('EXPIRE', KEYS[1], ARGV[4])
if (v[2] or '0') == ARGV[1] and (v[3] or '0') == ARGV[2] then
  set_write('SREM', KEYS[2], ARGV[3])
  return 1
end
return 0
