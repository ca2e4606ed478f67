-- The keys this call replaced (or wrote a field of anew), in order: the
-- scripts that stage or raise answer them last, for the server's records.
local replaced = {}
