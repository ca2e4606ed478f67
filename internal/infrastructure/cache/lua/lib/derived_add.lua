--: needs failed replace clamp
-- Writes: a raise of a derived sum by `by`. A sum over everyone's traffic
-- (`shared`) that cannot take it stays at MAX, marked (clamp);
-- a sum the raise finds holding another kind, or a value that is not a
-- counter, goes (HINCRBY through redis.pcall wrote nothing): it is
-- replaced as a lost one, and its mark with it. Any other error comes only
-- at a script's first write, when nothing is written yet, and ends the
-- script. Returns true once added, 'clamped' when held, false once the
-- sum is gone (the rest of its raise is then not written).
local function derived_add(key, field, by, shared)
  local r = redis.pcall('HINCRBY', key, field, by)
  if not failed(r) then return true end
  local why = r.err
  if shared and string.find(why, 'overflow', 1, true) then
    redis.call('HSET', key, clamp(field))
    return 'clamped'
  end
  if string.sub(why, 1, 9) ~= 'WRONGTYPE' and not string.find(why, 'not an integer', 1, true) then error(r) end
  replace(key)
  return false
end
