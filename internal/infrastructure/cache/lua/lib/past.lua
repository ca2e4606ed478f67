--: needs clock
-- Whether Redis's clock is past a deadline in Unix milliseconds (decimal
-- text; '' is none).
local function past(deadline)
  if deadline == '' then return false end
  local t = server_time()
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000) > tonumber(deadline)
end
