-- Records what a move took in, when the hash is still the generation that
-- was read; leaves the active set only when nothing arrived since.
-- KEYS: rule hash, active set. ARGV: upload, download, rule id, TTL, gen.

local p = new_plan()
local v = p:fields(KEYS[1], 'gen', 'upload', 'download')
if p.bad then return p:commit() end
if redis.call('EXISTS', KEYS[1]) == 0 or (v[1] or '') ~= ARGV[5] then return 0 end
p:hset(KEYS[1], 'last_flushed_upload', ARGV[1])
p:hset(KEYS[1], 'last_flushed_download', ARGV[2])
p:expire(KEYS[1], ARGV[4])
local left = 0
if (v[2] or '0') == ARGV[1] and (v[3] or '0') == ARGV[2] then
  p:srem(KEYS[2], ARGV[3])
  left = 1
end
return p:commit(left)
