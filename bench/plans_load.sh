#!/usr/bin/env bash
# The public plan catalogue under load, against GET /health of the same
# server in the same run: `wrk -t2 -c64 -d10s --latency` on each.
#
#   GET /health        the HTTP layer alone
#   GET /plans/public  10 public plans with 6 active prices each: two indexed
#                      queries (the plans, then every price in one batch),
#                      whatever the number of plans
#
# tavok runs as `tavok server` does in production (MariaDB and Redis from
# the local services, a database of its own with the shipped migrations).
#
#   bench/plans_load.sh            DURATION=30s bench/plans_load.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVOK_BUILD_DIR:-"$root/build-release"}
svc_dir=${TAVOK_BENCH_SERVICES:-"$root/.local/services"}
duration=${DURATION:-10s}
bench_db=tavok_bench_plans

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
  port: $(cat "$svc_dir/redis.port")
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

# The catalogue: 10 public plans, 6 prices each, and as many private and
# retired plans the query must pass over.
{
  for i in $(seq 1 30); do
    public=$([ "$i" -le 20 ] && echo TRUE || echo FALSE)
    status=$([ "$i" -le 10 ] || [ "$i" -gt 20 ] && echo active || echo inactive)
    echo "INSERT INTO plans (sid, name, slug, plan_type, status, limits, is_public, sort_order, metadata, created_at,
      updated_at) VALUES ('plan_bench$(printf %07d "$i")', 'Plan $i', 'plan-$i', 'node', '$status',
      '{\"traffic_limit\": 107374182400, \"device_limit\": 3}', $public, $i, '{}', NOW(6), NOW(6));"
    for cycle in weekly monthly quarterly semi_annual yearly lifetime; do
      echo "INSERT INTO plan_pricings (sid, plan_id, billing_cycle, price, currency, is_active)
        SELECT 'price_$i$cycle', id, '$cycle', 990, 'USD', TRUE FROM plans WHERE slug = 'plan-$i';"
    done
  done
} | sql "$bench_db"

(cd "$work" && exec env -u ENV "$build_dir/tavok" server -c "$work/config.yaml" >"$work/tavok.out" 2>&1) &
pid=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then break; fi
  sleep 0.05
done

plans=$(curl -sf "http://127.0.0.1:$port/plans/public" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
print(len(d), sum(len(p["pricings"] or []) for p in d))')
echo "catalogue: $plans (plans, prices)"

load() {
  wrk -t2 -c64 -d2s "$1" >/dev/null  # warm-up
  wrk -t2 -c64 -d"$duration" --latency "$1"
}
health_out=$(load "http://127.0.0.1:$port/health")
plans_out=$(load "http://127.0.0.1:$port/plans/public")

rate() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }
non2xx() { awk '/Non-2xx or 3xx responses:/ {n = $NF} END {print n + 0}' <<<"$1"; }
health_rate=$(rate "$health_out")
plans_rate=$(rate "$plans_out")

echo
echo "wrk -t2 -c64 -d$duration, $(nproc) cores"
printf 'GET /health        %12.0f req/s   p99 %s\n' "$health_rate" "$(p99 "$health_out")"
printf 'GET /plans/public  %12.0f req/s   p99 %s   non-2xx %s\n' "$plans_rate" "$(p99 "$plans_out")" \
  "$(non2xx "$plans_out")"
echo "ratio /plans/public / /health  $(awk -v a="$plans_rate" -v b="$health_rate" 'BEGIN {printf "%.3f", a / b}')"
