-- Whether a stored counter is plain digits below 10^15 (or absent):
-- HINCRBY takes such a counter as it is, and fewer than 9,000 raises of it
-- by increments below 10^15 cannot carry it past MAX. Anything else is
-- checked digit by digit (`counter`, `plus`). (The increments the scripts
-- take are plain digits, as the stores write them: their length tells.)
local function small(s)
  return not s or s == '0' or (#s < 16 and string.find(s, '^[1-9]%d*$') ~= nil)
end
