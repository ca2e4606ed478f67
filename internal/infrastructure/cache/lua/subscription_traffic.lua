-- One subscription's traffic over the given days and its staged traffic,
-- in one step: per day its hour sums (built first where the day's sums are
-- missing), whatever the resources; the staged sum when its keys are given.
-- KEYS: the subscription's staged sum, due set and staging index, or none.
-- ARGV: subscription id, then the day ids, ascending.
-- Returns the staged upload and download ('0' and '0' without the staged
-- keys), then per day the flat field/value list of its hour sums; or
-- HOURSETS (traffic.lua), nothing written or read, when a day to be built
-- has hour sets without their mark.

local p = new_plan()
local staged = {'0', '0'}
if #KEYS > 0 then staged = staged_sum(p, KEYS[1], KEYS[2], KEYS[3]) end
for i = 2, #ARGV do ensure_day(p, ARGV[i], ARGV[1]) end
local unmarked = unmarked_answer(p)
if unmarked then return unmarked end
local built = p:commit(true)
if built ~= true then return built end

local out = {staged[1], staged[2]}
for i = 2, #ARGV do out[#out + 1] = redis.call('HGETALL', hour_sums(ARGV[i], ARGV[1])) end
return out
