-- Moves what one staged pair gained since its last move into an hour
-- bucket, with the bucket's day sums and the subscription's staged sum, in
-- one step: the move happens whole or not at all.
-- KEYS: staging hash, staging active set, hour bucket, hour active set,
--       the subscription's index.
-- ARGV: staging key, bucket key, staging TTL, bucket TTL, day id,
--       subscription id, resource type, node id, the hour of the day ("HH").
-- Returns {0} for an expired pair (taken off the sets), {2, removed} when
-- there was nothing to move, {1, up, down, clamped} for a move (clamped:
-- how many sums over everyone's traffic stayed at their maximum), and
-- {3, up, down} when the subscription's own counters could not take the
-- bytes: the move is refused, and the pair taken out of the staging and of
-- the staged sum so that no flush tries it again. A day to be built whose
-- hour sets lack their mark answers HOURSETS (traffic.lua), nothing
-- written.

local p = new_plan()
local pair = p:fields(KEYS[1], 'upload', 'download', 'last_flushed_upload', 'last_flushed_download')
if p.bad then return p:commit() end

-- Nothing left to move: the pair leaves the sets.
if redis.call('EXISTS', KEYS[1]) == 0 then
  p:srem(KEYS[2], ARGV[1])
  p:srem(KEYS[5], ARGV[1])
  return p:commit({0})
end
local up, down = count(pair[1]), count(pair[2])
local moved_up, moved_down = count(pair[3]), count(pair[4])
local du, dd = minus(up, moved_up), minus(down, moved_down)
if du == '0' and dd == '0' then
  if up ~= moved_up or down ~= moved_down then return {2, 0} end
  p:srem(KEYS[2], ARGV[1])
  p:srem(KEYS[5], ARGV[1])
  return p:commit({2, 1})
end

-- The pair, once its bytes are moved (or refused): nothing left in it.
local function take_out(plan)
  lower_staged(plan, ARGV[1], du, dd)
  plan:hset(KEYS[1], 'last_flushed_upload', up)
  plan:hset(KEYS[1], 'last_flushed_download', down)
  plan:expire(KEYS[1], ARGV[3])
  plan:srem(KEYS[2], ARGV[1])
  plan:srem(KEYS[5], ARGV[1])
end

raise_bucket(p, KEYS[3], KEYS[4], du, dd, ARGV[4], ARGV[5], ARGV[6], ARGV[7], ARGV[8], ARGV[9])
local unmarked = unmarked_answer(p)
if unmarked then return unmarked end
take_out(p)
if p.refused and not p.bad then
  local refused = new_plan()
  take_out(refused)
  return refused:commit({3, du, dd})
end
return p:commit({1, du, dd, p.clamped})
