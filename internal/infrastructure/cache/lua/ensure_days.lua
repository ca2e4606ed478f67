-- Builds the sums of each day in ARGV (day ids) where they are missing.

local p = new_plan()
for _, day in ipairs(ARGV) do ensure_day(p, day) end
return p:commit(1)
