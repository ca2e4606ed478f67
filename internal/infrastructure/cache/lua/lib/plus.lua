--: needs counter split carry
-- a + b (digits), and whether that left the range (the answer is then MAX).
local function plus(a, b)
  if b == '0' then return a, false end
  if #a < 16 and #b < 16 then return string.format('%d', tonumber(a) + tonumber(b)), false end
  local ah, al = split(a)
  local bh, bl = split(b)
  local high, low = add_pieces(ah, al, bh, bl)
  if past_max(high, low) then return MAX, true end
  return digits_of(high, low), false
end
