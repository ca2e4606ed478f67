--: needs staged_total
-- What a subscription's staged pairs hold beyond their last move, read one
-- by one, as {upload, download}; pairs that expired leave the index. It
-- counts what the index lists, with its mark or without: it is the read
-- of last resort, when the staged sum's own read failed, and a restore
-- that failed then would most likely fail again.
-- KEYS: the subscription's index.

local total, gone, bad = staged_total(KEYS[1])

write_staged_total(KEYS[1], gone, bad)
return total
