--: needs clock
-- The server's clock in seconds, with microseconds.
local function server_now()
  local t = server_time()
  return tonumber(t[1]) + tonumber(t[2]) / 1000000
end
