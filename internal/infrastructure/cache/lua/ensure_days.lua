-- Builds the sums of each day where they are not whole (given
-- subscriptions, where their own sums of the day are not either).
-- ARGV: the number of days, the day ids, then the subscription ids.

local p = new_plan()
local days = tonumber(ARGV[1])
for d = 2, days + 1 do
  ensure_day(p, ARGV[d])
  for s = days + 2, #ARGV do ensure_day(p, ARGV[d], ARGV[s]) end
end
return p:commit(1)
