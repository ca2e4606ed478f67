--: needs split
-- The sum of two counters in pieces (split) with its carry: the one place
-- pieces are added, by plus (digit by digit, from 10^15 on) and by
-- build_day (a day's sums of its buckets, kept in pieces while they are
-- added up, so that a build pays no text per bucket). And whether such a
-- sum is past MAX (9223372036 854775807).
local function add_pieces(ah, al, bh, bl)
  local high, low = ah + bh, al + bl
  if low >= BILLION then return high + 1, low - BILLION end
  return high, low
end

local function past_max(high, low)
  return high > 9223372036 or (high == 9223372036 and low > 854775807)
end
