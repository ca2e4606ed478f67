--: needs split
-- a - b (digits), or '0' when b is not below a.
local function minus(a, b)
  if b == '0' then return a end
  if #a < 16 and #b < 16 then
    local d = tonumber(a) - tonumber(b)
    if d <= 0 then return '0' end
    return string.format('%d', d)
  end
  local ah, al = split(a)
  local bh, bl = split(b)
  local high, low = ah - bh, al - bl
  if low < 0 then
    low = low + BILLION
    high = high - 1
  end
  if high < 0 or (high == 0 and low <= 0) then return '0' end
  return digits_of(high, low)
end
