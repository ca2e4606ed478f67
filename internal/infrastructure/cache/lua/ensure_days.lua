--: needs day_whole restore build_day write_built answer
-- Builds the sums of each day where they are not whole (given
-- subscriptions, where their own sums of the day are not either).
-- ARGV: the number of days, the day ids, then the subscription ids.
-- Answers 1 (the bare code of 'applied', lib/answer.lua), or 'applied'
-- with the sums it replaced for holding another kind, or RESTORE
-- (lib/restore.lua) with nothing built when a day to be built has hour
-- sets without their mark.

local days = tonumber(ARGV[1])
local builds, unmarked = {}, {}
for d = 2, days + 1 do
  local whole = day_whole(ARGV[d])
  for s = days + 2, #ARGV do
    if whole and not day_whole(ARGV[d], ARGV[s]) then whole = false end
  end
  if not whole then
    local b = build_day(ARGV[d])
    if b then
      builds[#builds + 1] = b
    else
      unmarked[#unmarked + 1] = ARGV[d]
    end
  end
end
if #unmarked > 0 then return restore_answer(unmarked) end

for _, b in ipairs(builds) do write_built(b, '0') end
if replaced[1] then return answer('applied') end
return 1
