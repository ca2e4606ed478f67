--: needs replace
-- Writes: a staged sum read_staged (or a raise) found must go, with its
-- due set; the next read builds both.
local function drop_staged(s)
  if s.bad_sum then replace(s.sum) else redis.call('DEL', s.sum) end
  if s.bad_due then replace(s.due) else redis.call('DEL', s.due) end
end
