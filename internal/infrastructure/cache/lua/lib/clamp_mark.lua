-- A sum over everyone's traffic (a day's "total" and "resources") that
-- cannot take a raise stays at MAX with its mark, the field
-- "<field>:clamped" = "1", beside it (clamp): never lowered again
-- (lower_day), it reads as MAX until its day is built anew. A
-- subscription's own sums (its day and hour sums) refuse such a raise
-- instead. The mark's field of `field`.
local function clamp_mark(field)
  return field .. CLAMPED_SUFFIX
end
