-- Redis keeps counters as signed 64-bit integers; Lua's numbers are
-- doubles, exact only below 2^53. Counters here are decimal texts from 0
-- to MAX.
local MAX = '9223372036854775807'

-- A stored counter as plain digits ('0' for none), nil when the value is
-- not a counter (not a decimal number from 0 to MAX).
local function counter(s)
  if not s then return '0' end
  local digits = string.match(s, '^%+?0*(%d*)$')
  if not digits then return nil end
  if digits == '' then return '0' end
  if #digits > 19 or (#digits == 19 and digits > MAX) then return nil end
  return digits
end
