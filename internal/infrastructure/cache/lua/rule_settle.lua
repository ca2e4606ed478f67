-- Takes a rule off the active set when its counters hold nothing beyond
-- its last move.
-- KEYS: rule hash, active set. ARGV: rule id.

local v = redis.call('HMGET', KEYS[1], 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
if (v[1] or '0') == (v[3] or '0') and (v[2] or '0') == (v[4] or '0') then
  redis.call('SREM', KEYS[2], ARGV[1])
  return 1
end
return 0
