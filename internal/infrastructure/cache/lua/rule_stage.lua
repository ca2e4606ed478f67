-- An increment of one rule's staged counters. A guarded write is applied
-- once per writer and sequence; the guard comes before the deadline: a
-- write applied in time is "already applied" whenever it comes again; one
-- that comes late writes nothing.
-- KEYS: rule hash, active set, writer hash.
-- ARGV: upload, download ("0" adds nothing), TTL, rule id, sequence ("" for
--       an unguarded write), writer TTL, a fresh generation for a new hash,
--       deadline (Unix ms on Redis's clock, '' for none).
-- Returns 1 applied, 0 already applied, -1 expired, or -2 when the rule's
-- counters could not take the bytes: nothing is written.

local p = new_plan()
local guarded = ARGV[5] ~= ''
if guarded and applied(p, KEYS[3], ARGV[4], ARGV[5]) then return p:commit(0) end
if past(ARGV[8]) then return p:commit(-1) end
if not p:get(KEYS[1], 'gen') then p:hset(KEYS[1], 'gen', ARGV[7]) end
p:raise(KEYS[1], 'upload', ARGV[1])
p:raise(KEYS[1], 'download', ARGV[2])
p:expire(KEYS[1], ARGV[3])
p:sadd(KEYS[2], ARGV[4])
if guarded then
  p:hset(KEYS[3], ARGV[4], ARGV[5])
  p:expire(KEYS[3], ARGV[6])
end
if p.refused and not p.bad then return -2 end
return p:commit(1)
