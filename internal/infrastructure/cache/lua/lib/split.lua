-- Counters longer than 15 digits are added in two pieces, the last nine
-- digits and the rest; shorter ones as numbers.
local BILLION = 1000000000

local function split(s)
  local n = #s
  if n <= 9 then return 0, tonumber(s) end
  return tonumber(string.sub(s, 1, n - 9)), tonumber(string.sub(s, n - 8))
end

local function digits_of(high, low)
  if high == 0 then return string.format('%d', low) end
  return string.format('%d%09d', high, low)
end
