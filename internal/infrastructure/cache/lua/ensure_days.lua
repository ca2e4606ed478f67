--: needs day_whole build_day write_built
-- Builds the sums of each day where they are not whole (given
-- subscriptions, where their own sums of the day are not either).
-- ARGV: the number of days, the day ids, then the subscription ids.

local days = tonumber(ARGV[1])
local builds = {}
for d = 2, days + 1 do
  local whole = day_whole(ARGV[d])
  for s = days + 2, #ARGV do
    if whole and not day_whole(ARGV[d], ARGV[s]) then whole = false end
  end
  if not whole then builds[#builds + 1] = build_day(ARGV[d]) end
end

for _, b in ipairs(builds) do write_built(b, '0') end
return 1
