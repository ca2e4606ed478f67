--: needs counter clamp_mark
-- The sum `field` held at MAX, marked (clamp_mark): its field, its value,
-- its mark's field and the mark's value, as HSET takes them. Every sum
-- held, whether raised (derived_add, raise_day) or built (build_day), is
-- held by this.
local function clamp(field)
  return field, MAX, clamp_mark(field), '1'
end
