--: needs counter
-- A bucket field as the reads count it: what is not a counter adds 0.
local function count(s)
  return counter(s) or '0'
end
