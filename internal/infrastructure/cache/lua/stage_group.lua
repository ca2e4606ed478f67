--: needs past guards write_guards staged_keys stage answer
-- A group of increments under one sequence, in one step: each pair is
-- raised unless the writer already applied this sequence (or a later one)
-- to it, so a group sent again after a lost reply adds nothing twice. The
-- guard comes before the deadline, so a group applied in time is "already
-- applied" whenever it comes again; one that comes late writes nothing. A
-- pair whose counters (or its subscription's staged sum) cannot take its
-- bytes is refused alone, and leaves no guard (write_guards): sent again,
-- it is judged again; the others are applied. A key of another kind
-- (a pair's hash, the writer's) refuses nothing: it is written anew as
-- ours (README.md); a writer hash so replaced guards nothing it guarded
-- before.
-- KEYS: active set, writer hash, then per pair its staging hash and its
--       subscription's index.
-- ARGV: staging TTL, writer TTL, sequence, deadline (Unix ms on Redis's
--       clock, '' for none), then per pair upload, download.
-- Answers (lib/answer.lua) 'applied' with the positions refused for their
-- range, 'already' applied, or 'expired'.

local pairs_in = (#KEYS - 2) / 2
local names = {}
for n = 1, pairs_in do names[n] = KEYS[2 * n + 1] end
local last, other = read_guards(KEYS[2], names)
local fresh, range, lost = {}, {}, false
for n = 1, pairs_in do
  local seen, not_ours = applied(last[n], ARGV[3])
  lost = lost or not_ours
  if not seen then fresh[#fresh + 1] = n end
end
if #fresh == 0 then return answer('already') end
if past(ARGV[4]) then return answer('expired') end
-- Each subscription's staged sum once, raised by HINCRBY while every raise
-- of it is below 10^15.
local sums, staged = {}, {}
for _, n in ipairs(fresh) do
  local key = KEYS[2 * n + 1]
  local sum, due = staged_keys(key)
  if sum and not sums[sum] then
    sums[sum] = read_staged(sum, due)
    sums[#sums + 1] = sums[sum]
  end
  local s = sum and sums[sum]
  if s then
    -- Past 9,000 raises below 10^15, a sum below 10^15 could carry past
    -- MAX: then it is added up digit by digit.
    s.raises = (s.raises or 0) + 1
    if #ARGV[2 * n + 3] > 15 or #ARGV[2 * n + 4] > 15 or s.raises > 9000 then s.small = false end
  end
  staged[n] = s
end
local checked = {}
for _, n in ipairs(fresh) do
  local fate, mode, new_up, new_down, exists, fix =
    check_pair(KEYS[2 * n + 1], ARGV[2 * n + 3], ARGV[2 * n + 4], staged[n])
  if fate then
    range[#range + 1] = n
  else
    checked[#checked + 1] = {n, mode, new_up, new_down, exists, fix}
  end
end

for _, c in ipairs(checked) do
  local n = c[1]
  write_pair(KEYS[2 * n + 1], KEYS[2 * n + 2], ARGV[2 * n + 3], ARGV[2 * n + 4], c[2], c[3], c[4], c[5], c[6],
             staged[n], KEYS[1], ARGV[1])
end
for _, s in ipairs(sums) do finish_staged(s) end
local applied_pairs = {}
for i, c in ipairs(checked) do applied_pairs[i] = KEYS[2 * c[1] + 1] end
write_guards(KEYS[2], applied_pairs, ARGV[3], ARGV[2], other, lost)
return answer('applied', 0, range)
