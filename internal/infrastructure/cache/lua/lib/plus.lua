--: needs counter split
-- a + b (digits), and whether that left the range (the answer is then MAX).
local function plus(a, b)
  if b == '0' then return a, false end
  if #a < 16 and #b < 16 then return string.format('%d', tonumber(a) + tonumber(b)), false end
  local ah, al = split(a)
  local bh, bl = split(b)
  local high, low = ah + bh, al + bl
  if low >= BILLION then
    low = low - BILLION
    high = high + 1
  end
  if high > 9223372036 or (high == 9223372036 and low > 854775807) then return MAX, true end
  return digits_of(high, low), false
end
