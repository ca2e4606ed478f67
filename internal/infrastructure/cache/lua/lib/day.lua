-- Each business day's sums of its buckets (the layout is described in
-- traffic_keys.hpp). Every script that raises or deletes buckets changes
-- its day's sums in the same step.
--
-- Every kept sum carries a mark of its own, written with it, so that a sum
-- that is gone (evicted, deleted by hand, or replaced for holding another
-- kind) is told from one that never was: "whole" = "1" in the day's
-- "total", "subs" and "resources" hashes, "hours" in its version; and per
-- subscription with traffic that day, "sub:<id>" in the version, "whole"
-- in its hour sums and the member "whole" in its resource set. A day that
-- misses any of them, or holds a key of another kind or a sum that is not
-- a counter, is built again, whole, before it is read. A raise tells its
-- day's sums by their keys alone (EXISTS, one call): a key that is gone
-- takes its mark with it, and a sum it then finds holding another kind or
-- no counter goes (a derived key, replaced as a lost one), so that the
-- next read builds the day.
--
-- A sum over everyone's traffic (a day's totals, a resource's sum) that
-- cannot take an increment stays at MAX, marked (clamp_mark, clamp); a
-- subscription's own sums (its day and hour sums) refuse it.

local function day_key(day, kind)
  return DAY_PREFIX .. day .. ':' .. kind
end

-- The subscription's sums of the day per hour and type, "<HH>:<type>:".
local function hour_sums(day, sub)
  return day_key(day, 'use:' .. sub)
end
