-- Per subscription, the sum of what its staged pairs hold beyond their
-- last move ("upload", "download"), kept by the scripts that stage and
-- move, and beside it the time each of those pairs expires (a sorted set
-- scored by the server's clock). A pair that expires before it is moved
-- takes its bytes with it: a sum that may still count such a pair is
-- dropped and built again from the pairs, as the pairs read one by one
-- would count. While no sum is kept, the scripts leave it to the next read.
-- The due set carries the member "whole" (scored +inf), written with the
-- sum: a sum whose due set is gone is dropped by the next raise or move
-- and built again by the next read. Both live a day from their build: a
-- raise does not prolong them, and the read after they went builds them
-- again.
local function staged_keys(key)
  local sub = string.match(key, STAGING_KEY)
  if not sub then return nil end
  return STAGED_SUM_PREFIX .. sub, STAGED_DUE_PREFIX .. sub
end
