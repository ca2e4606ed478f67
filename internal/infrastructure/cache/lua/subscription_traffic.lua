--: needs replaced restore day_hours write_built staged_sum
-- One subscription's traffic over the given days and its staged traffic,
-- in one step: per day its hour sums (built first where the day's sums are
-- missing), whatever the resources; the staged sum when its keys are given
-- (built first where it is missing, from the index; while the staging
-- active set lacks its mark, counted from the index as it stands and not
-- kept, see lib/staged_sum.lua, and the answer says so).
-- KEYS: the subscription's staged sum, due set and staging index, or none.
-- ARGV: subscription id, then the day ids, ascending.
-- Returns the staged upload and download ('0' and '0' without the staged
-- keys), then per day the flat field/value list of its hour sums, then,
-- where the call replaced keys of another kind, the list of them
-- (replaced), then, where the staged sum was counted from the index
-- because the staging active set lacks its mark, the set's key (the
-- server then restores the set, off the reader's path); or RESTORE
-- (lib/restore.lua), nothing written, naming the days to be built whose
-- hour sets lack their mark, and the index when the staged sum is to be
-- built from an index without its mark that the script could not complete
-- itself.

local out, staged = {'0', '0'}, nil
if #KEYS > 0 then out, staged = staged_sum(KEYS[1], KEYS[2], KEYS[3]) end
local builds, unmarked = {}, {}
for i = 2, #ARGV do
  local hours, built = day_hours(ARGV[i], ARGV[1])
  if not hours then unmarked[#unmarked + 1] = ARGV[i] end
  out[#out + 1] = hours
  builds[#builds + 1] = built
end
if staged and not staged.whole and not staged.waiting then unmarked[#unmarked + 1] = KEYS[3] end
if #unmarked > 0 then return restore_answer(unmarked) end

if staged and staged.whole then
  write_staged_sum(staged)
elseif staged then
  write_staged_total(staged.index, staged.gone, staged.bad_index)
end
for _, b in ipairs(builds) do write_built(b, '0') end
if #replaced > 0 then out[#out + 1] = replaced end
if staged and staged.waiting then out[#out + 1] = STAGING_ACTIVE end
return out
