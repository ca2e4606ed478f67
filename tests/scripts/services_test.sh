#!/usr/bin/env bash
# scripts/services.sh against stand-ins for mariadbd, its tools and Redis
# (first on PATH), so that it runs in a few seconds beside anything else and
# touches no real server: its directories are its own and the stand-ins
# listen on nothing.
#
# The stand-in mariadbd does to its pid file what a real one may do to it
# while the script waits for an answer: truncates it and writes it late, or
# rewrites it again and again. The script must never take it for dead while
# it runs, must stop the process it started (also in the middle of its
# start-up, as Ctrl-C in run.sh does), and must say so when it exits or
# never answers.
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
services="$root/scripts/services.sh"
work=$(mktemp -d /tmp/tavok-services-test.XXXXXX)
fakes="$work/bin"
export FAKE_STATE="$work/state"
mkdir -p "$fakes" "$FAKE_STATE"

# Every stand-in server notes its pid here, so that whatever the outcome no
# process of this test outlives it.
cleanup() {
  local pid
  for d in "$work"/svc-*; do
    [ -d "$d" ] && PATH="$fakes:$PATH" "$services" stop "$d" >/dev/null 2>&1 || true
  done
  if [ -f "$FAKE_STATE/pids" ]; then
    while read -r pid; do kill -9 "$pid" 2>/dev/null || true; done <"$FAKE_STATE/pids"
  fi
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# --- the stand-ins -----------------------------------------------------------

cat >"$fakes/mariadbd" <<'EOF'
#!/usr/bin/env bash
# FAKE_MARIADBD: late (its pid file truncated at once and written after a
# while, as mariadbd does after reading its grant tables), rewrite (emptied
# and written again and again), exit (fails during start-up), mute (its pid
# file truncated, never answers).
echo $$ >>"$FAKE_STATE/pids"
echo $$ >"$FAKE_STATE/mariadbd-$FAKE_MARIADBD"
for a in "$@"; do
  case "$a" in
    --pid-file=*) pidfile=${a#--pid-file=} ;;
    --socket=*) ready="$FAKE_STATE/ready-$(basename "${a#--socket=}")" ;;
    --log-error=*) errlog=${a#--log-error=} ;;
  esac
done
echo "[Note] starting as $FAKE_MARIADBD" >>"$errlog"
trap 'rm -f "$pidfile" "$ready"; exit 0' TERM INT
sleep 0.1
case "$FAKE_MARIADBD" in
  late)
    : >"$pidfile"
    sleep 0.4
    echo $$ >"$pidfile"
    ;;
  rewrite)
    for _ in $(seq 1 10); do
      : >"$pidfile"
      sleep 0.02
      echo $$ >"$pidfile"
      sleep 0.02
    done
    ;;
  exit)
    echo "[ERROR] Aborting" >>"$errlog"
    exit 1
    ;;
  mute)
    : >"$pidfile"
    while :; do sleep 0.05; done
    ;;
esac
touch "$ready"
while :; do sleep 0.05; done
EOF

cat >"$fakes/mariadb-admin" <<'EOF'
#!/usr/bin/env bash
# Answers a ping once the stand-in on that socket is ready.
for a in "$@"; do
  case "$a" in --socket=*) [ -f "$FAKE_STATE/ready-$(basename "${a#--socket=}")" ] && exit 0 ;; esac
done
exit 1
EOF

cat >"$fakes/mariadb-install-db" <<'EOF'
#!/usr/bin/env bash
for a in "$@"; do
  case "$a" in --datadir=*) mkdir -p "${a#--datadir=}/mysql" ;; esac
done
EOF

cat >"$fakes/mariadb" <<'EOF'
#!/usr/bin/env bash
cat >/dev/null
EOF

cat >"$fakes/redis-server" <<'EOF'
#!/usr/bin/env bash
echo $$ >>"$FAKE_STATE/pids"
while [ $# -gt 0 ]; do
  if [ "$1" = "--port" ]; then port=$2; fi
  shift
done
trap 'rm -f "$FAKE_STATE/redis-$port"; exit 0' TERM INT
touch "$FAKE_STATE/redis-$port"
while :; do sleep 0.05; done
EOF

cat >"$fakes/redis-cli" <<'EOF'
#!/usr/bin/env bash
while [ $# -gt 0 ]; do
  if [ "$1" = "-p" ]; then port=$2; fi
  shift
done
[ -f "$FAKE_STATE/redis-$port" ]
EOF

chmod +x "$fakes"/*

svc() { PATH="$fakes:$PATH" "$services" "$@"; }
# Running, not merely waiting to be reaped: the stand-ins outlive the script
# that started them and are reaped by init, which may take seconds.
running() {
  kill -0 "$1" 2>/dev/null || return 1
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

# --- start and stop, again and again, while the pid file changes ------------

for mode in late rewrite; do
  export FAKE_MARIADBD=$mode
  dir="$work/svc-$mode"
  for round in 1 2; do
    what="$mode, round $round"
    if ! out=$(svc start "$dir" 2>"$work/err"); then
      fail "$what: start failed: $(cat "$work/err")"
      continue
    fi
    grep -q "^export TAVOK_TEST_DB_PORT=$(cat "$dir/mariadb.port")\$" <<<"$out" || fail "$what: no exports: $out"
    db=$(cat "$dir/mariadb.pid")
    redis=$(cat "$dir/redis.pid")
    [ "$db" = "$(cat "$FAKE_STATE/mariadbd-$mode")" ] || fail "$what: mariadb.pid names another process"
    running "$db" || fail "$what: the MariaDB stand-in is not running"
    running "$redis" || fail "$what: the Redis stand-in is not running"
    # Started again while they run: both are reused, none started beside.
    svc start "$dir" >/dev/null 2>"$work/err" || fail "$what: a second start failed: $(cat "$work/err")"
    [ "$(cat "$dir/mariadb.pid")" = "$db" ] || fail "$what: a second mariadbd was started"
    [ "$(cat "$dir/redis.pid")" = "$redis" ] || fail "$what: a second redis-server was started"
    svc stop "$dir" || fail "$what: stop failed"
    ! running "$db" || fail "$what: the MariaDB stand-in outlived stop"
    ! running "$redis" || fail "$what: the Redis stand-in outlived stop"
    for f in mariadb.pid mariadbd.pid redis.pid; do
      [ ! -e "$dir/$f" ] || fail "$what: $f left behind"
    done
  done
done

# --- a start that fails says why, and stop still ends what it started -------

# The wait is whole seconds of bash's clock, so a wait of 1 s may end at
# once: a stand-in that exits is given time enough to be seen exiting on a
# loaded machine, and only the one that never answers is waited 1 s for.
expect_refused_start() {
  local mode=$1 says=$2 wait_s=$3 dir="$work/svc-$1"
  export FAKE_MARIADBD=$mode
  if TAVOK_DB_START_WAIT=$wait_s svc start "$dir" >/dev/null 2>"$work/err"; then
    fail "$mode: start succeeded"
  elif ! grep -q "$says" "$work/err"; then
    fail "$mode: start failed without saying \"$says\": $(cat "$work/err")"
  fi
  local db
  db=$(cat "$FAKE_STATE/mariadbd-$mode")
  svc stop "$dir" || fail "$mode: stop failed"
  ! running "$db" || fail "$mode: the MariaDB stand-in outlived stop"
}
expect_refused_start exit "mariadbd exited" 30
# Its pid file stays empty, as a real one's is in the middle of its start-up:
# stop must find the process all the same.
expect_refused_start mute "did not answer within 1 s" 1

# --- pid files left by servers that never stopped (a crash, a reboot) --------

# The numbers they hold may have been taken by processes of nobody's: such a
# process is not a server to reuse, and neither stop nor start kills it.
export FAKE_MARIADBD=late
dir="$work/svc-stale"
mkdir -p "$dir"
sleep 300 &
stranger=$!
echo "$stranger" >>"$FAKE_STATE/pids"
echo "$stranger" >"$dir/mariadb.pid"
echo "$stranger" >"$dir/redis.pid"
if svc running "$dir"; then fail "stale: a stranger's pid was taken for running servers"; fi
svc stop "$dir" || fail "stale: stop failed"
running "$stranger" || fail "stale: stop killed a process it did not start"
echo "$stranger" >"$dir/mariadb.pid"
echo "$stranger" >"$dir/redis.pid"
if svc start "$dir" >/dev/null 2>"$work/err"; then
  db=$(cat "$dir/mariadb.pid")
  [ "$db" != "$stranger" ] || fail "stale: start reused a stranger for MariaDB"
  [ "$(cat "$dir/redis.pid")" != "$stranger" ] || fail "stale: start reused a stranger for Redis"
  svc running "$dir" || fail "stale: the servers it started are not running"
  svc stop "$dir" || fail "stale: stop failed"
  ! running "$db" || fail "stale: the MariaDB stand-in outlived stop"
else
  fail "stale: start failed: $(cat "$work/err")"
fi
running "$stranger" || fail "stale: start killed a process it did not start"
kill "$stranger" 2>/dev/null || true

# --- pid files that name no single process of ours ---------------------------

# -1 is every process there is, 0 and negative numbers are process groups,
# 1 is init: none is a server to reuse or to signal. The script runs with
# its kill replaced by a recorder that answers as if the process existed,
# and in a PID namespace of its own where the system allows one, so that a
# fault signals nothing outside it.
isolate=()
if unshare --user --map-root-user --pid --fork --mount-proc true 2>/dev/null; then
  isolate=(unshare --user --map-root-user --pid --fork --mount-proc)
fi
recorded() {
  : >"$work/kills"
  # shellcheck disable=SC2016 # expanded by the shell that runs the script
  KILLS="$work/kills" "${isolate[@]}" bash -c '
    kill() { echo "$*" >>"$KILLS"; }
    export -f kill
    [ "$(bash -c "type -t kill")" = function ] || exit 99
    "$@"' recorder "$services" "$@"
}
bad=0
for content in -1 0 1 "1 2" "-$$"; do
  bad=$((bad + 1))
  what="pid file \"$content\""
  dir="$work/svc-bad-$bad"
  mkdir -p "$dir"
  echo "$content" >"$dir/mariadb.pid"
  echo "$content" >"$dir/redis.pid"
  status=0
  recorded running "$dir" || status=$?
  case $status in
    0) fail "$what: taken for running servers" ;;
    99) fail "$what: the recorder does not reach the script" ;;
  esac
  recorded stop "$dir" || fail "$what: stop failed"
  # kill -0 only asks whether a process exists.
  signals=$(grep -v '^-0 ' "$work/kills" | sort -u | paste -sd ';' - || true)
  [ -z "$signals" ] || fail "$what: stop signalled: $signals"
done

# --- processes that merely work in the folder or name it ---------------------

# Not the servers, though they look at the folder: stop leaves them be.
export FAKE_MARIADBD=late
dir="$work/svc-strangers"
mkdir -p "$dir"
touch "$dir/redis.log"
tail -f "$dir/redis.log" >/dev/null &
tailer=$!
(cd "$dir" && exec sleep 300) &
worker=$!
echo "$tailer" >>"$FAKE_STATE/pids"
echo "$worker" >>"$FAKE_STATE/pids"
for row in "tail -f DIR/redis.log:$tailer" "sleep working in DIR:$worker"; do
  what="a stranger (${row%:*})"
  pid=${row##*:}
  echo "$pid" >"$dir/mariadb.pid"
  echo "$pid" >"$dir/redis.pid"
  if svc running "$dir"; then fail "$what: taken for running servers"; fi
  svc stop "$dir" || fail "$what: stop failed"
  running "$pid" || fail "$what: stop killed it"
done
kill "$tailer" "$worker" 2>/dev/null || true

# --- records beside the pid files ---------------------------------------------

# Look-alikes of the servers: named mariadbd and redis-server, working in the
# folder as the real ones do. Which of them are ours the start record
# beside each pid decides; a pid file without one (services started before
# records were kept) is judged by name and folder, so that it can be stopped.
mkdir -p "$work/old"
cp "$(command -v sleep)" "$work/old/mariadbd"
cp "$(command -v sleep)" "$work/old/redis-server"
# Field 22 of a stat whose name has no spaces: the start time of this test.
own_start=$(awk '{print $22}' "/proc/$$/stat")
look_alike() {
  local name=$1 cwd=$2 pid
  (cd "$cwd" && exec "$work/old/$name" 300) >/dev/null &
  pid=$!
  echo "$pid" >>"$FAKE_STATE/pids"
  for _ in $(seq 1 100); do
    [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = "$name" ] && break
    sleep 0.01
  done
  echo "$pid"
}
# what the start records hold (PID: the pid beside, START: its start time)
for row in "no record|none|yes" "a record of another start|PID $own_start|no" \
  "a record of another pid|1234567 START|yes"; do
  IFS='|' read -r what record ours <<<"$row"
  dir="$work/svc-records-${what// /-}"
  mkdir -p "$dir/mariadb" "$dir/redis"
  db=$(look_alike mariadbd "$dir/mariadb")
  redis=$(look_alike redis-server "$dir/redis")
  for pair in "mariadb:$db" "redis:$redis"; do
    name=${pair%:*}
    pid=${pair#*:}
    echo "$pid" >"$dir/$name.pid"
    start=$(awk '{print $22}' "/proc/$pid/stat")
    line=${record//PID/$pid}
    [ "$record" = none ] || echo "${line//START/$start}" >"$dir/$name.start"
  done
  if svc running "$dir"; then now=yes; else now=no; fi
  [ "$now" = "$ours" ] || fail "$what: taken for running servers: $now, expected $ours"
  svc stop "$dir" || fail "$what: stop failed"
  for pid in "$db" "$redis"; do
    if running "$pid"; then left=no; else left=yes; fi
    [ "$left" = "$ours" ] || fail "$what: stop ended pid $pid: $left, expected $ours"
  done
  kill "$db" "$redis" 2>/dev/null || true
done

# --- links planted in the folder ----------------------------------------------

# Neither a link at the temporary name nor one at the pid file itself
# leads a write out of the folder.
dir="$work/svc-links"
mkdir -p "$dir" "$work/victim-dir"
echo "kept" >"$work/victim"
ln -s "$work/victim" "$dir/mariadb.pid.tmp"
ln -s "$work/victim" "$dir/redis.pid.tmp"
ln -s "$work/victim-dir" "$dir/redis.pid"
if svc start "$dir" >/dev/null 2>"$work/err"; then
  [ "$(cat "$work/victim")" = kept ] || fail "links: a write followed the link at a temporary name"
  [ -z "$(ls -A "$work/victim-dir")" ] || fail "links: a write followed the link at redis.pid: $(ls -A "$work/victim-dir")"
  for f in mariadb.pid redis.pid; do
    if [ -L "$dir/$f" ] || [ ! -f "$dir/$f" ]; then fail "links: $f is not a file of its own"; fi
  done
  db=$(cat "$dir/mariadb.pid")
  redis=$(cat "$dir/redis.pid")
  svc running "$dir" || fail "links: the servers it started are not running"
  svc stop "$dir" || fail "links: stop failed"
  ! running "$db" || fail "links: the MariaDB stand-in outlived stop"
  ! running "$redis" || fail "links: the Redis stand-in outlived stop"
  for f in mariadb.pid mariadb.start redis.pid redis.start; do
    [ ! -e "$dir/$f" ] || fail "links: $f left behind"
  done
else
  fail "links: start failed: $(cat "$work/err")"
fi

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "services.sh: every start and stop held"
