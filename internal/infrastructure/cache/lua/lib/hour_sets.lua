-- Each hour's set of bucket keys carries the member HOUR_MARK once it is
-- known to list every bucket of its hour. A raise adds its bucket to the
-- set, never the mark: a set that is gone (evicted, deleted) would come
-- back listing only the buckets raised since, and no script may list the
-- keyspace (SCAN) to find the others. The server does: it lists the
-- buckets of a day whose sets lack the mark, adds them and only then the
-- mark (../hour_sets.lua). Until then no day is built from those sets: a
-- script that would build one writes nothing and answers
-- "HOURSETS <day> ..." (hour_sets_answer), and the server runs it again
-- once they are whole. A set may also hold the tokens of restores under
-- way (HOUR_TOKEN_PREFIX..., see ../hour_sets.lua); neither they nor the mark
-- is a bucket. An hour's set of another kind lists nothing a script could
-- trust: it counts as a set without its mark, and the restore deletes it
-- and lists its buckets again.

-- The answer of a script that met days whose hour sets lack their mark:
-- it writes nothing.
local function hour_sets_answer(days)
  return redis.error_reply('HOURSETS ' .. table.concat(days, ' '))
end
