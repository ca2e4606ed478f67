-- Writes: the day of a bucket that was mended (it held another kind, or a
-- field that was no counter, in place of bytes the day's kept sums may
-- still count) loses its version, so that every read and raise builds the
-- day again from the buckets as they now stand.
local function unbuild_day(day)
  redis.call('DEL', DAY_PREFIX .. day .. ':version')
end
