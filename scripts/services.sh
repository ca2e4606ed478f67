#!/usr/bin/env bash
# Starts or stops a private MariaDB and Redis on 127.0.0.1 with their data in
# one directory. Used by the test command (throwaway data) and the run command
# (data kept under the checkout).
#
#   services.sh start DIR   starts both (or reuses running ones) and prints
#                           the shell exports that describe them
#   services.sh stop DIR    stops both by the pids recorded in DIR
#   services.sh env DIR     prints the exports of running services again
#   services.sh running DIR succeeds when both run (the run command leaves
#                           services it found running as they were)
#
# TAVOK_DB_BUFFER_POOL sets InnoDB's buffer pool (default 64M; the load
# scripts over large tables give it room for their working set).
# TAVOK_DB_START_WAIT is how many seconds a starting MariaDB has to answer
# (default 60; a first start on a slow disk takes a while).
set -euo pipefail

cmd=${1:-}
dir=${2:-}
if [ -z "$cmd" ] || [ -z "$dir" ]; then
  echo "usage: $0 start|stop|env|running DIR" >&2
  exit 2
fi
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
real_dir=$(cd "$dir" && pwd -P)

# MySQL 8's default sql_mode plus rounding of fractional seconds, so MariaDB
# stores instants the way MySQL 8 does.
SQL_MODE="ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION,TIME_ROUND_FRACTIONAL"
DB_USER=tavok
DB_NAME=tavok_test

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# DIR/mariadb.pid and DIR/redis.pid hold the pids this script started ($!),
# written whole, once: they alone tell whether a server runs and which
# process to stop. Beside each, DIR/mariadb.start and DIR/redis.start hold
# "PID START": that pid again and its process's start time (field 22 of
# /proc/PID/stat, clock ticks since boot), which a later process given the
# same number does not share. mariadbd keeps a pid file of its own
# (DIR/mariadbd.pid) that it truncates and rewrites late in its start-up;
# read at that moment it is empty, and a live server would be taken for a
# dead one.
alive() {
  local pid start
  read_pid "$1" && running "$pid" "$start"
}

# Sets the caller's pid and start from a pid file and the start record
# beside it. Only a plain decimal above 1 is a pid: -1, 0 and negative
# numbers would make kill signal every process or a whole group, and 1 is
# init. A record naming another pid (a pid file rewritten by an older copy
# of this script) is no record; start is then empty.
read_pid() {
  pid=$(cat "$1" 2>/dev/null) || return 1
  [[ $pid =~ ^[1-9][0-9]{0,9}$ ]] && [ "$pid" -gt 1 ] || return 1
  start=$(cat "${1%.pid}.start" 2>/dev/null) || start=
  if [[ $start =~ ^$pid\ ([0-9]+|-)$ ]]; then start=${BASH_REMATCH[1]}; else start=; fi
}

# Prints the state (field 3) and start time (field 22) of a process. Its
# name (field 2, in parentheses) may hold spaces and parentheses itself, so
# the fields are counted after the last ")".
proc_stat() {
  local stat fields
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  read -r -a fields <<<"${stat##*) }"
  [ "${#fields[@]}" -ge 20 ] || return 1
  echo "${fields[0]} ${fields[19]}"
}

# Whether process $1 runs and is the server this script started. One that
# exited but was not yet reaped does not: a server this script started is
# reaped by init once the script has gone, and some containers' init takes
# seconds to do it. A pid file left by a server that did not stop (a crash,
# a reboot) may name a process that took the number since; its start time
# ($2, recorded when the server started) tells it apart. A pid file without
# a record, left by services started before records were kept, is judged
# by the process's name and by its belonging to this folder: mariadbd names
# the folder on its command line, redis-server rewrites its own to show its
# address but works in DIR/redis. The name counts, not /proc/PID/exe
# (Debian's redis-server is a link to redis-check-rdb), so a process that
# merely works here or names the folder (a `tail -f DIR/redis.log`) is
# neither taken for a server nor killed.
running() {
  local now
  now=$(proc_stat "$1") || return 1
  case "${now%% *}" in Z | X | x) return 1 ;; esac
  if [ -n "$2" ]; then
    [ "${now#* }" = "$2" ]
    return
  fi
  case "$(cat "/proc/$1/comm" 2>/dev/null)" in mariadbd | redis-server) ;; *) return 1 ;; esac
  local cwd
  cwd=$(readlink "/proc/$1/cwd" 2>/dev/null)/
  case "$cwd" in "$dir"/* | "$real_dir"/*) return 0 ;; esac
  tr '\0' '\n' <"/proc/$1/cmdline" 2>/dev/null | grep -qF -- "$dir/"
}

# The start record goes first, so a reader that finds the new pid finds
# its record. A server that already ended and was reaped is recorded with
# "-", which matches no start time.
write_pid() {
  local now start=-
  if now=$(proc_stat "$2"); then start=${now#* }; fi
  write_file "${1%.pid}.start" "$2 $start"
  write_file "$1" "$2"
}

# A reader (this script again, run.sh) sees the old file or the new one,
# never a truncated one. The temporary file is a new one of mktemp's, and
# the rename replaces the name itself, so a link planted at either name is
# not followed.
write_file() {
  local tmp
  tmp=$(mktemp "$1.XXXXXX")
  if ! echo "$2" >"$tmp" || ! mv -fT "$tmp" "$1"; then
    rm -f "$tmp"
    return 1
  fi
}

# A short socket path: mariadbd refuses paths over 107 bytes.
sock_path() {
  local hash
  hash=$(printf '%s' "$dir" | sha1sum | cut -c1-12)
  echo "/tmp/tavok-$hash.sock"
}

print_env() {
  cat <<EOT
export TAVOK_TEST_DB_HOST=127.0.0.1
export TAVOK_TEST_DB_PORT=$(cat "$dir/mariadb.port")
export TAVOK_TEST_DB_USER=$DB_USER
export TAVOK_TEST_DB_PASSWORD=$(cat "$dir/mariadb.password")
export TAVOK_TEST_DB_NAME=$DB_NAME
export TAVOK_TEST_REDIS_HOST=127.0.0.1
export TAVOK_TEST_REDIS_PORT=$(cat "$dir/redis.port")
EOT
}

start_mariadb() {
  local data="$dir/mariadb" sock
  sock=$(sock_path)
  if alive "$dir/mariadb.pid"; then return; fi
  local user_opt=()
  if [ "$(id -u)" -eq 0 ]; then user_opt=(--user=root); fi
  if [ ! -d "$data/mysql" ]; then
    mkdir -p "$data"
    mariadb-install-db --no-defaults "${user_opt[@]}" --datadir="$data" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/mariadb-install.log" 2>&1
    openssl rand -hex 16 >"$dir/mariadb.password"
  fi
  free_port >"$dir/mariadb.port"
  mariadbd --no-defaults "${user_opt[@]}" --datadir="$data" --socket="$sock" \
    --port="$(cat "$dir/mariadb.port")" --bind-address=127.0.0.1 --pid-file="$dir/mariadbd.pid" \
    --log-error="$dir/mariadb.err" --skip-name-resolve --character-set-server=utf8mb4 \
    --collation-server=utf8mb4_general_ci --default-time-zone=+00:00 --sql-mode="$SQL_MODE" \
    --innodb-buffer-pool-size="${TAVOK_DB_BUFFER_POOL:-64M}" --innodb-flush-log-at-trx-commit=2 --max-connections=500 \
    >/dev/null 2>&1 &
  write_pid "$dir/mariadb.pid" $!
  local wait_s=${TAVOK_DB_START_WAIT:-60}
  local deadline=$((SECONDS + wait_s))
  until mariadb-admin --no-defaults --socket="$sock" -uroot ping >/dev/null 2>&1; do
    if ! alive "$dir/mariadb.pid"; then
      echo "mariadbd exited; see $dir/mariadb.err" >&2
      tail -20 "$dir/mariadb.err" >&2 || true
      exit 1
    fi
    if [ "$SECONDS" -ge "$deadline" ]; then
      # Still running: `stop DIR` (the callers' clean-up) ends it.
      echo "mariadbd (pid $(cat "$dir/mariadb.pid")) did not answer within ${wait_s} s; see $dir/mariadb.err" >&2
      tail -20 "$dir/mariadb.err" >&2 || true
      exit 1
    fi
    sleep 0.1
  done
  local pw
  pw=$(cat "$dir/mariadb.password")
  mariadb --no-defaults --socket="$sock" -uroot <<SQL
CREATE DATABASE IF NOT EXISTS $DB_NAME CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;
CREATE USER IF NOT EXISTS '$DB_USER'@'127.0.0.1' IDENTIFIED BY '$pw';
CREATE USER IF NOT EXISTS '$DB_USER'@'localhost' IDENTIFIED BY '$pw';
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'127.0.0.1';
GRANT ALL PRIVILEGES ON *.* TO '$DB_USER'@'localhost';
FLUSH PRIVILEGES;
SQL
}

start_redis() {
  if alive "$dir/redis.pid"; then return; fi
  free_port >"$dir/redis.port"
  mkdir -p "$dir/redis"
  redis-server --bind 127.0.0.1 --port "$(cat "$dir/redis.port")" --save '' --appendonly no --databases 4096 \
    --daemonize no --dir "$dir/redis" --logfile "$dir/redis.log" >/dev/null 2>&1 &
  write_pid "$dir/redis.pid" $!
  for _ in $(seq 1 100); do
    if redis-cli -h 127.0.0.1 -p "$(cat "$dir/redis.port")" ping >/dev/null 2>&1; then return; fi
    sleep 0.05
  done
  echo "redis-server did not start; see $dir/redis.log" >&2
  exit 1
}

stop_pid() {
  local pidfile=$1 pid start
  if read_pid "$pidfile" && running "$pid" "$start"; then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 100); do
      running "$pid" "$start" || break
      sleep 0.1
    done
    if running "$pid" "$start"; then kill -9 "$pid" 2>/dev/null || true; fi
  fi
  # The pid file first: one never stays behind without its record.
  rm -f "$pidfile"
  rm -f "${pidfile%.pid}.start"
}

case "$cmd" in
  start)
    start_mariadb
    start_redis
    print_env
    ;;
  env)
    print_env
    ;;
  running)
    alive "$dir/mariadb.pid" && alive "$dir/redis.pid"
    ;;
  stop)
    stop_pid "$dir/redis.pid"
    stop_pid "$dir/mariadb.pid"
    rm -f "$dir/mariadbd.pid" "$(sock_path)"
    ;;
  *)
    echo "unknown command: $cmd" >&2
    exit 2
    ;;
esac
