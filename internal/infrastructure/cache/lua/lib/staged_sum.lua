--: needs counter now failed staged_total drop_staged
-- Reads: the subscription's staged sum as {upload, download} digits, built
-- from its index where it is missing or may count an expired pair (a
-- pair's time comes from the server's clock a little after its expiry was
-- set, so pairs within a few seconds of it are looked at); with the build,
-- when there is one, for write_staged_sum. A staged sum or due set of
-- another kind is built, and replaced by the build. A build is only whole
-- (`whole`) from an index that carries its mark, or with the pairs of a
-- marked staging active set small enough to list (staged_total), which go
-- into the index with the mark when the sum is written: otherwise the
-- index may have lost pairs, and the script asks for its restore
-- (restore_answer), writing nothing. While the active set itself lacks its
-- mark (`waiting`), no restore could make the index whole: the build counts
-- what the index lists and is not kept (only the index's pairs gone leave
-- it, write_staged_total). A sum that is kept is read without the index.
local function staged_sum(sum, due, index)
  local v = redis.pcall('HMGET', sum, 'upload', 'download')
  local whole = redis.pcall('ZSCORE', due, 'whole')
  local soon = redis.pcall('ZRANGEBYSCORE', due, '-inf', server_now() + 2)
  local bad_sum, bad_due = failed(v), failed(whole)
  if not bad_sum and not bad_due and (v[1] or v[2]) and whole then
    local up, down = counter(v[1] or nil), counter(v[2] or nil)
    local fresh = up and down
    for i = 1, fresh and #soon or 0 do
      if redis.call('EXISTS', soon[i]) == 0 then
        fresh = false
        break
      end
    end
    if fresh then return {up, down} end
  end
  local b = {sum = sum, due = due, index = index, scores = {}, bad_sum = bad_sum, bad_due = bad_due}
  local now = server_now()
  b.total, b.gone, b.bad_index, b.whole, b.listed, b.waiting = staged_total(index, function(key)
    local ttl = redis.call('PTTL', key)
    b.scores[#b.scores + 1] = ttl >= 0 and now + ttl / 1000 or '+inf'
    b.scores[#b.scores + 1] = key
  end, true)
  return b.total, b
end

-- Writes: the staged sum staged_sum built.
local function write_staged_sum(b)
  drop_staged(b)
  write_staged_total(b.index, b.gone, b.bad_index, b.listed)
  b.scores[#b.scores + 1] = '+inf'
  b.scores[#b.scores + 1] = 'whole'
  for i = 1, #b.scores, 1000 do redis.call('ZADD', b.due, unpack(b.scores, i, math.min(#b.scores, i + 999))) end
  redis.call('HSET', b.sum, 'upload', b.total[1], 'download', b.total[2])
  redis.call('EXPIRE', b.sum, STAGED_TTL)
  redis.call('EXPIRE', b.due, STAGED_TTL)
end
