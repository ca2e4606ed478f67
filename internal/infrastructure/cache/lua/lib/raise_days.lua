--: needs raise_day
-- Writes: the raises raise_day checked with one table `many`, their build
-- once; returns how many sums over everyone's traffic stayed at their
-- maximum.
local function write_raised_days(many, raised)
  local clamped = 0
  for _, r in ipairs(raised) do
    if not r.built then write_raised_day(r) end
    clamped = clamped + r.clamped
  end
  if many.built then
    write_built(many.built, '1')
    clamped = clamped + many.built.clamped
  end
  return clamped
end
