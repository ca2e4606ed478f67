-- A group of increments under one sequence, in one step: each pair is
-- raised unless the writer already applied this sequence (or a later one)
-- to it, so a group sent again after a lost reply adds nothing twice. The
-- guard comes before the deadline, so a group applied in time is "already
-- applied" whenever it comes again; one that comes late writes nothing. A
-- pair whose counters (or its subscription's staged sum) cannot take its
-- bytes is refused alone; the others are applied.
-- KEYS: active set, writer hash, then per pair its staging hash and its
--       subscription's index.
-- ARGV: staging TTL, writer TTL, sequence, deadline (Unix ms on Redis's
--       clock, '' for none), then per pair upload, download.
-- Returns {1, refused pairs' positions (from 1)...} applied, {0} already
-- applied, {-1} expired.

local p = new_plan()
local fresh = {}
for i = 3, #KEYS, 2 do
  if not applied(p, KEYS[2], KEYS[i], ARGV[3]) then fresh[#fresh + 1] = i end
end
if p.bad then return p:commit() end
if #fresh == 0 then return {0} end
if past(ARGV[4]) then return {-1} end

local out = {1}
for _, i in ipairs(fresh) do
  if not p:attempt(stage_pair, p, KEYS[i], ARGV[i + 2], ARGV[i + 3], ARGV[1], KEYS[1], KEYS[i + 1]) then
    out[#out + 1] = (i - 1) / 2
  end
  p:hset(KEYS[2], KEYS[i], ARGV[3])
end
p:expire(KEYS[2], ARGV[2])
return p:commit(out)
