-- What a subscription's staged pairs hold beyond their last move, read one
-- by one, as {upload, download}; pairs that expired leave the index.
-- KEYS: the subscription's index.

local p = new_plan()
return p:commit(staged_total(p, KEYS[1]))
