--: needs replaced
-- The one coding of what a script that stages, raises or moves bytes
-- answers, read by the server in one place (cache/traffic_ledger):
-- {verdict, clamped, positions, replaced, upload, download}, the last two
-- only for a move. The verdict: 'applied' 1, 'already' 0 (the writer's
-- guard had it, nothing written), 'expired' -1 (past its deadline, nothing
-- written), 'refused' -2 (a counter of its own could not take it: nothing
-- written; a move's pair taken out), 'unchanged' 2 (a move with nothing
-- new), 'gone' 3 (a move of a pair that is no more). clamped: how many
-- sums over everyone's traffic stayed at their maximum; positions: the
-- writes (from 1) refused alone for their range, or late; replaced: the
-- keys written anew as ours (replaced.lua). A script that writes one pair
-- on the websocket's every report answers its bare code where nothing was
-- replaced: one integer costs Redis least. A script that would build a day
-- from hour sets, or a staged sum from an index, without their mark
-- answers otherwise (restore.lua).
local function answer(verdict, clamped, positions, upload, download)
  local code = verdict == 'applied' and 1 or verdict == 'already' and 0 or verdict == 'expired' and -1
    or verdict == 'refused' and -2 or verdict == 'unchanged' and 2 or verdict == 'gone' and 3
  if not code then error('traffic: no verdict ' .. tostring(verdict)) end
  return {code, clamped or 0, positions or {}, replaced, upload, download}
end
