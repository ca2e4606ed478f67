-- Builds the sums of each day where they are not whole (given
-- subscriptions, where their own sums of the day are not either).
-- ARGV: the number of days, the day ids, then the subscription ids.
-- Answers 1, or HOURSETS (traffic.lua) with nothing built when a day to be
-- built has hour sets without their mark.

local p = new_plan()
local days = tonumber(ARGV[1])
for d = 2, days + 1 do
  ensure_day(p, ARGV[d])
  for s = days + 2, #ARGV do ensure_day(p, ARGV[d], ARGV[s]) end
end
return unmarked_answer(p) or p:commit(1)
