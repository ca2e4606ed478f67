#!/usr/bin/env bash
# Redis's own cost of the traffic scripts, per call, for one or more builds
# in one sitting: the websocket buffer's stage_once, the REST reports'
# stage_group of 1, 5 and 20 pairs, the staging's move (flush_pair) and the
# period read behind the links' usage header (subscription_traffic).
#
# Each build's scripts are taken as its server sends them: the build's
# `tavok server` runs once against a private MariaDB and Redis (migrated
# from its own tree), with one node agent over the websocket, one REST
# report, one link fetched and one staging move (the flush runs every
# 120 s), while MONITOR records what it sends; the scripts are the EVALs
# that follow Redis's NOSCRIPT. Then bench/traffic_script_costs.py runs
# them, each build against a Redis of its own (both on one core, so that
# they share what the host takes from it), CALLS calls per figure and
# build in each of ROUNDS rounds, the builds taking turns in blocks of
# BLOCK calls: per figure, Redis's usec per call of EVALSHA (INFO
# commandstats: median, lowest and highest of the rounds), the commands
# each call ran, the CPU time of Redis's main thread per call (median; it
# leaves out what a busy machine takes from Redis while a command runs),
# and the ratio to the first build, as the median (and quartiles) of the
# blocks' ratios to the first build's block beside them: a busy host moves
# every build's usec from round to round, and the blocks' ratios much
# less.
#
#   BUILDS="name=tree[:build dir] ..." (default: this tree, build-release)
#   ROUNDS (default 5), CALLS (default 5000), BLOCK (default 250)
#
#   BUILDS="71dd49a5=/work/wt/base71 h1=$PWD" ROUNDS=7 bench/traffic_script_costs.sh
#
# Each build must be built already (Release): cmake --build <tree>/build-release --target tavok
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/serve.sh"  # bench_config, bench_wait_port, sql
builds=${BUILDS:-"this=$root"}
rounds=${ROUNDS:-5}
calls=${CALLS:-5000}
block=${BLOCK:-250}

work=$(mktemp -d /tmp/tavok-script-costs.XXXXXX)
svc="$work/services"
server_pid=""
monitor_pid=""
redis_pids=()
cleanup() {
  for p in "$server_pid" "$monitor_pid" "${redis_pids[@]}"; do
    [ -n "$p" ] || continue
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  "$root/scripts/services.sh" stop "$svc" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

mkdir -p "$svc"
"$root/scripts/services.sh" start "$svc" >/dev/null
db_port=$(cat "$svc/mariadb.port")
db_password=$(cat "$svc/mariadb.password")
redis_port=$(cat "$svc/redis.port")
rcli() { redis-cli -p "$redis_port" "$@"; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'; }

# The websocket client of bench/ws_agents.sh: one agent sending status and
# traffic every second.
g++ -O2 -std=c++20 -I"$root" -o "$work/ws_agent" "$root/bench/ws_agents.cpp" -pthread
echo "bench-node-token-000000" >"$work/tokens"

# One node in a resource group of a node plan with 50 subscriptions, each
# with a link token: what the agent's traffic names and the links read.
fixture() {
  echo "INSERT INTO users (sid, email, name, role, status, email_verified) VALUES
    ('usr_bench', 'bench@example.com', 'Bench', 'user', 'active', 1);"
  echo "INSERT INTO plans (sid, name, slug, plan_type, status, limits, created_at, updated_at) VALUES
    ('plan_bench', 'Bench', 'bench', 'node', 'active', '{\"traffic_limit\": 1125899906842624}', NOW(6), NOW(6));"
  echo "INSERT INTO resource_groups (sid, name, plan_id, status, created_at, updated_at)
    SELECT 'rg_bench', 'Bench', id, 'active', NOW(6), NOW(6) FROM plans WHERE slug = 'bench';"
  for i in $(seq 1 50); do
    printf "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status,
      start_date, end_date, current_period_start, current_period_end, created_at, updated_at)
      SELECT 'sub_bench%07d', UUID(), 'BenchCostsLink%07d', u.id, 'user', u.id, p.id, 'active',
      NOW(6) - INTERVAL 1 DAY, NOW(6) + INTERVAL 30 DAY, NOW(6), NOW(6) + INTERVAL 30 DAY, NOW(6), NOW(6)
      FROM users u, plans p WHERE u.email = 'bench@example.com' AND p.slug = 'bench';\n" "$i" "$i"
  done
  echo "INSERT INTO nodes (sid, name, server_address, agent_port, protocol, status, group_ids, token_hash,
    created_at, updated_at) SELECT 'node_b0000000000', 'bench-0', 'edge0.example.com', 443, 'trojan', 'active',
    CONCAT('[', id, ']'), '$(printf %s bench-node-token-000000 | sha256sum | cut -d' ' -f1)', NOW(3), NOW(3)
    FROM resource_groups WHERE sid = 'rg_bench';"
}

# Writes the scripts build $1 (tree $2, build dir $3) sends to $work/$1/.
capture() {
  local name=$1 tree=$2 build=$3 db="tavok_costs_$1" port
  db=${db//[^A-Za-z0-9_]/_}
  port=$(free_port)
  mkdir -p "$work/$name"
  bench_config "$work/$name/config.yaml" "$port" "$db" "$redis_port" "$work/$name/tavok.log"
  sql -e "DROP DATABASE IF EXISTS $db; CREATE DATABASE $db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  (cd "$tree" && env -u ENV "$build/tavok" migrate -c "$work/$name/config.yaml" up >"$work/$name/migrate.out" 2>&1)
  fixture | sql "$db"
  rcli FLUSHALL >/dev/null
  rcli SCRIPT FLUSH >/dev/null
  redis-cli -p "$redis_port" MONITOR >"$work/$name/monitor" 2>/dev/null &
  monitor_pid=$!
  (cd "$work/$name" && exec env -u ENV "$build/tavok" server -c "$work/$name/config.yaml" >"$work/$name/tavok.out" 2>&1) &
  server_pid=$!
  bench_wait_port "$port" || { echo "build $name: tavok did not start" >&2; cat "$work/$name/tavok.out" >&2; exit 1; }
  local base="http://127.0.0.1:$port"
  curl -s -o /dev/null -X POST -H 'Content-Type: application/json' -H 'X-Node-Token: bench-node-token-000000' \
    -d '[{"subscription_id":"sub_bench0000001","upload":1000,"download":5000}]' "$base/agents/node_b0000000000/traffic"
  (sleep 6; echo done) | TRAFFIC=1 SETTLE=1 SOURCES=1 CONNECT_WAIT=10 timeout 30 \
    "$work/ws_agent" "$port" "$work/tokens" 2 1 1 >/dev/null 2>&1 || true
  curl -s -o /dev/null "$base/s/BenchCostsLink0000001"
  # The staging's move runs every 120 s.
  local waited=0
  until python3 "$here/traffic_script_costs.py" --capture "$work/$name/monitor" "$work/$name" >/dev/null 2>&1; do
    if [ "$waited" -ge 150 ]; then
      echo "build $name: not every script was seen in 150 s:" >&2
      python3 "$here/traffic_script_costs.py" --capture "$work/$name/monitor" "$work/$name" >&2 || true
      exit 1
    fi
    sleep 5
    waited=$((waited + 5))
  done
  kill "$server_pid" "$monitor_pid" 2>/dev/null || true
  wait "$server_pid" "$monitor_pid" 2>/dev/null || true
  server_pid=""
  monitor_pid=""
  sql -e "DROP DATABASE IF EXISTS $db"
}

names=()
for spec in $builds; do
  name=${spec%%=*}
  rest=${spec#*=}
  tree=${rest%%:*}
  build=$tree/build-release
  if [ "$rest" != "$tree" ]; then build=${rest#*:}; fi
  [ -x "$build/tavok" ] || { echo "no tavok in $build (build it first)" >&2; exit 1; }
  echo "capturing the scripts of $name ($tree, $build)" >&2
  capture "$name" "$tree" "$build"
  names+=("$name")
done

# A Redis per build, on one core (the last) when taskset is here.
core=$(($(nproc) - 1))
specs=()
for name in "${names[@]}"; do
  port=$(free_port)
  mkdir -p "$work/redis-$name"
  redis-server --bind 127.0.0.1 --port "$port" --save '' --appendonly no --daemonize no \
    --dir "$work/redis-$name" --logfile "$work/redis-$name/log" >/dev/null 2>&1 &
  redis_pids+=($!)
  until redis-cli -p "$port" ping >/dev/null 2>&1; do sleep 0.1; done
  if command -v taskset >/dev/null; then taskset -cp "$core" "$(redis-cli -p "$port" INFO server |
    sed -n 's/^process_id:\([0-9]*\).*/\1/p')" >/dev/null; fi
  specs+=("$name=$work/$name=127.0.0.1:$port")
done

client=(python3)
if command -v taskset >/dev/null && [ "$core" -gt 0 ]; then client=(taskset -c "$((core - 1))" python3); fi
load0=$(cut -d' ' -f1 /proc/loadavg)
"${client[@]}" "$here/traffic_script_costs.py" "$calls" "$rounds" "$block" "${specs[@]}" >"$work/results"
load1=$(cut -d' ' -f1 /proc/loadavg)

echo
echo "Redis per call, $calls calls per figure and build in each of $rounds rounds, in blocks of $block" \
  "taking turns, $(nproc) cores, Redis $(redis-server --version | sed -n 's/.*v=\([^ ]*\).*/\1/p')," \
  "load average $load0 before and $load1 after"
python3 - "$work/results" "${names[@]}" <<'PY'
import sys
rows = [l.split() for l in open(sys.argv[1])]
names = sys.argv[2:]
figures = []
for r in rows:
    if r[1] not in figures:
        figures.append(r[1])
cell = {(r[0], r[1]): r for r in rows}
print("%-16s" % "figure" + "".join("%-38s" % n for n in names) +
      ("ratio to %s (quartiles)" % names[0] if len(names) > 1 else ""))
for f in figures:
    line = "%-16s" % f
    for n in names:
        r = cell[(n, f)]
        line += "%-38s" % ("%6.1f (%5.1f-%5.1f) %4.0f cmd %6s cpu " % (float(r[2]), float(r[3]), float(r[4]),
                                                                         float(r[5]), r[6]))
    for n in names[1:]:
        r = cell[(n, f)]
        line += "%s %.3f (%.3f-%.3f)  " % (n, float(r[7]), float(r[8]), float(r[9]))
    print(line)
PY
