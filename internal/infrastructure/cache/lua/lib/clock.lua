-- Redis's clock, read once per script.
local clock_read

local function server_time()
  if not clock_read then clock_read = redis.call('TIME') end
  return clock_read
end
