--: needs failed
-- Reads: the writer's guard, as HGET of the writer's hash answered it:
-- whether the writer already applied this sequence, or a later one, to the
-- pair or rule. A guard that is gone, or not ours (the hash holds another
-- kind, or the field no sequence), tells nothing: false, and `lost` true
-- for one not ours, which the guard's write replaces (the whole hash) or
-- sets anew (the field), as a guard that was lost is written again.
local function applied(last, seq)
  if not last then return false end
  local n = not failed(last) and tonumber(last)
  if not n then return false, true end
  return n >= tonumber(seq)
end
