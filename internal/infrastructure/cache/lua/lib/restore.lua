-- Three kinds of set list keys that only the keyspace, or another set,
-- lists whole, and carry a mark once they are known to list every one of
-- them: each hour's set of bucket keys (HOUR_MARK), each subscription's
-- index of its staging keys (INDEX_MARK) and the staging active set
-- (ACTIVE_MARK; the same member in all three). What adds to such a set (a
-- raise its bucket, a stage its pair) never adds the mark: a set that is
-- gone (evicted, deleted, or replaced for holding another kind) would come
-- back listing only the keys added since. No script may list the keyspace
-- (SCAN) to find the others, nor a staging active set of more than
-- ACTIVE_LISTED_MAX members: a script blocks Redis for as long as it runs,
-- and those lists have no bound of their own. Below it, a script that
-- builds a staged sum lists a marked active set itself (SCARD, then
-- SMEMBERS: staged_total): nothing changes the set while a script runs, so
-- what it lists is whole, and it writes its subscription's pairs and the
-- mark into the index at its end, at a cost bounded like a build from an
-- index of that many pairs. Otherwise the server does: for an hour's set
-- it lists the buckets of its day, for an index the staging active set
-- (only while that carries its mark), for the active set the staged
-- hashes (at the flush, or at once off the reads' path; no read waits for
-- it), adds what it finds and only then the mark (../hour_sets.lua). Until then nothing is built from
-- such a set: a script that would build a day from hour sets without
-- their mark, or a staged sum from an index without it over a larger
-- active set, writes nothing and answers restore_answer, and the server
-- runs it again once they are whole; a staged sum whose index could be
-- made whole only from an active set still to be restored is counted from
-- the index and not kept. A set may also hold the tokens of restores under
-- way (HOUR_TOKEN_PREFIX..., the same as INDEX_TOKEN_PREFIX); neither they
-- nor the mark is a key. A set of another kind lists nothing a script
-- could trust: it counts as one without its mark, and the restore deletes
-- it and lists its keys again.

-- The answer of a script that met such sets without their mark, `wanted`
-- naming them: a day id (its hour sets) or an index's key. It writes
-- nothing.
local function restore_answer(wanted)
  return redis.error_reply('RESTORE ' .. table.concat(wanted, ' '))
end
