--: needs clock
-- The server's clock as a build time: seconds with six decimals, as text.
local function server_stamp()
  local t = server_time()
  return t[1] .. '.' .. string.format('%06d', tonumber(t[2]))
end
