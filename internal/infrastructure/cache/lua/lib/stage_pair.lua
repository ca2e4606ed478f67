--: needs stage
-- One pair's raise (see check_pair) with its place in the active set and
-- its index, checked and then written: nil once written, or check_pair's
-- fate, nothing written.
local function stage_pair(key, index, up, down, active, ttl)
  local s = read_staged(staged_keys(key))
  if s and (#up > 15 or #down > 15) then s.small = false end
  local fate, mode, new_up, new_down, exists, fix = check_pair(key, up, down, s)
  if fate then return fate end
  write_pair(key, index, up, down, mode, new_up, new_down, exists, fix, s, active, ttl)
  if s then finish_staged(s) end
end
