#!/usr/bin/env bash
# Node traffic intake under load, against GET /health of the same server in
# the same run: `wrk -t2 -c64 -d10s --latency` on each.
#
#   GET /health                    the HTTP layer alone
#   POST /agents/:nodesid/traffic  reports of 100 items over 50 subscriptions
#                                  of the node: the token check (one indexed
#                                  read), the body, the node's served
#                                  subscriptions (kept in memory), 100 adds
#                                  into the traffic buffer
#
# The figure is items accepted per second (reports answered 200 × 100);
# every report is checked to have had no item rejected. The goal is 100,000
# items/s on an 8-core machine.
#
# tavok runs as `tavok server` does in production (MariaDB and Redis from
# the local services, a database of its own with the shipped migrations).
#
#   bench/traffic_load.sh            DURATION=30s bench/traffic_load.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVOK_BUILD_DIR:-"$root/build-release"}
svc_dir=${TAVOK_BENCH_SERVICES:-"$root/.local/services"}
duration=${DURATION:-10s}
bench_db=tavok_bench_traffic
goal=100000

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target tavok

work=$(mktemp -d /tmp/tavok-bench.XXXXXX)
pid=""
running() { [ -f "$svc_dir/$1.pid" ] && kill -0 "$(cat "$svc_dir/$1.pid")" 2>/dev/null; }
stop_services=1
if running mariadb && running redis; then stop_services=0; fi
db_port=""
db_password=""
sql() { mariadb -h 127.0.0.1 -P "$db_port" -u tavok -p"$db_password" "$@"; }

cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$db_port" ]; then sql -e "DROP DATABASE IF EXISTS $bench_db" 2>/dev/null || true; fi
  if [ "$stop_services" -eq 1 ]; then "$root/scripts/services.sh" stop "$svc_dir" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/services.sh" start "$svc_dir" >/dev/null
db_port=$(cat "$svc_dir/mariadb.port")
db_password=$(cat "$svc_dir/mariadb.password")
redis_port=$(cat "$svc_dir/redis.port")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')

cat >"$work/config.yaml" <<CONF
server:
  host: "127.0.0.1"
  port: $port
database:
  host: "127.0.0.1"
  port: $db_port
  username: "tavok"
  password: "$db_password"
  database: "$bench_db"
redis:
  host: "127.0.0.1"
  port: $redis_port
auth:
  jwt:
    secret: "$(openssl rand -hex 32)"
logger:
  level: "info"
  format: "json"
  output_path: "$work/tavok.log"
CONF

sql -e "DROP DATABASE IF EXISTS $bench_db; CREATE DATABASE $bench_db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
(cd "$root" && env -u ENV "$build_dir/tavok" migrate -c "$work/config.yaml" up >"$work/migrate.out" 2>&1)

# One node in one resource group of plan 1, and 50 subscriptions of that
# plan. The resource-group table comes from the migrations; the minimal
# form below stands in only where they have none.
token="bench-node-token"
token_hash=$(printf %s "$token" | sha256sum | cut -d' ' -f1)
node_sid="node_BENCHxxxxxxx"
{
  echo "CREATE TABLE IF NOT EXISTS resource_groups (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY,
    sid VARCHAR(32) NOT NULL, name VARCHAR(100) NOT NULL, plan_id BIGINT UNSIGNED NOT NULL,
    description VARCHAR(500) NOT NULL DEFAULT '', status VARCHAR(20) NOT NULL DEFAULT 'active',
    created_at DATETIME(6) NOT NULL, updated_at DATETIME(6) NOT NULL, deleted_at DATETIME(6) NULL,
    version BIGINT NOT NULL DEFAULT 1) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;"
  echo "INSERT INTO resource_groups (sid, name, plan_id, status, created_at, updated_at)
    VALUES ('rg_benchxxxxxxx', 'bench', 1, 'active', NOW(6), NOW(6));"
  echo "INSERT INTO nodes (sid, name, server_address, agent_port, protocol, status, group_ids, token_hash,
    created_at, updated_at) SELECT '$node_sid', 'bench', 'edge.example.com', 443, 'trojan', 'active',
    JSON_ARRAY(id), '$token_hash', NOW(3), NOW(3) FROM resource_groups WHERE sid = 'rg_benchxxxxxxx';"
  for i in $(seq 1 50); do
    echo "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status,
      start_date, end_date, current_period_start, current_period_end, created_at, updated_at)
      VALUES ('sub_bench$(printf %07d "$i")', 'uuid-$i', 'link-$i', $i, 'user', $i, 1, 'active', NOW(6),
      '2199-01-01', NOW(6), '2199-01-01', NOW(6), NOW(6));"
  done
} | sql "$bench_db"

# The report every request sends: 100 items, two per subscription.
python3 - "$work/report.json" <<'PY'
import json, sys
items = [{"subscription_id": "sub_bench%07d" % (i % 50 + 1), "upload": 1000 + i, "download": 5000 + i}
         for i in range(100)]
open(sys.argv[1], "w").write(json.dumps(items))
PY
cat >"$work/traffic.lua" <<LUA
wrk.method = "POST"
local f = io.open("$work/report.json")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Node-Token"] = "$token"
local rejected = 0
response = function(status, headers, body)
  if status ~= 200 or not string.find(body, '"items_rejected":0', 1, true) then rejected = rejected + 1 end
end
done = function(summary, latency, requests)
  io.write("reports not wholly accepted: " .. rejected .. "\n")
end
LUA

(cd "$work" && exec env -u ENV "$build_dir/tavok" server -c "$work/config.yaml" >"$work/tavok.out" 2>&1) &
pid=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

load() {
  wrk -t2 -c64 -d2s "$@" >/dev/null  # warm-up
  wrk -t2 -c64 -d"$duration" --latency "$@"
}
health_out=$(load "http://127.0.0.1:$port/health")
traffic_out=$(load -s "$work/traffic.lua" "http://127.0.0.1:$port/agents/$node_sid/traffic")

rate() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }
refused() { awk '/reports not wholly accepted:/ {print $NF}' <<<"$1"; }
health_rate=$(rate "$health_out")
traffic_rate=$(rate "$traffic_out")
items_rate=$(awk -v r="$traffic_rate" 'BEGIN {printf "%.0f", r * 100}')

echo
echo "wrk -t2 -c64 -d$duration, $(nproc) cores"
printf 'GET /health                   %10.0f req/s    p99 %s\n' "$health_rate" "$(p99 "$health_out")"
printf 'POST /agents/:nodesid/traffic %10.0f req/s    p99 %s   not wholly accepted %s\n' "$traffic_rate" \
  "$(p99 "$traffic_out")" "$(refused "$traffic_out")"
printf 'items accepted                %10s items/s  (goal %s)\n' "$items_rate" "$goal"
echo "ratio traffic reports / health  $(awk -v a="$traffic_rate" -v b="$health_rate" 'BEGIN {printf "%.3f", a / b}')"
