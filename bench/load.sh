#!/usr/bin/env bash
# Request rate of the HTTP layer: GET /health on tavok against a minimal
# Beast server that answers the same body (bench/minimal_beast_server.cpp),
# both loaded by `wrk -t2 -c64 -d10s --latency` on loopback.
#
# tavok runs as `tavok server` does in production, with its full start-up
# (MariaDB and Redis from the local services), its three global middleware
# and one "HTTP request completed" record per request. The records go to a
# file: a terminal would make the benchmark measure the terminal.
#
#   bench/load.sh            DURATION=30s bench/load.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVOK_BUILD_DIR:-"$root/build-release"}
svc_dir=${TAVOK_BENCH_SERVICES:-"$root/.local/services"}
duration=${DURATION:-10s}
target_ratio=0.8

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOK_BUILD_BENCH=ON \
  -DTAVOK_BUILD_TESTS=OFF >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target tavok tavok_minimal_beast_server

work=$(mktemp -d /tmp/tavok-bench.XXXXXX)
pids=()
running() { [ -f "$svc_dir/$1.pid" ] && kill -0 "$(cat "$svc_dir/$1.pid")" 2>/dev/null; }
stop_services=1
if running mariadb && running redis; then stop_services=0; fi

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$stop_services" -eq 1 ]; then "$root/scripts/services.sh" stop "$svc_dir" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/services.sh" start "$svc_dir" >/dev/null

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  return 1
}

tavok_port=$(free_port)
beast_port=$(free_port)

cat >"$work/config.yaml" <<EOF
server:
  host: "127.0.0.1"
  port: $tavok_port
database:
  host: "127.0.0.1"
  port: $(cat "$svc_dir/mariadb.port")
  username: "tavok"
  password: "$(cat "$svc_dir/mariadb.password")"
  database: "tavok_test"
redis:
  host: "127.0.0.1"
  port: $(cat "$svc_dir/redis.port")
logger:
  level: "info"
  format: "json"
  output_path: "$work/tavok.log"
EOF

(cd "$work" && exec env -u ENV "$build_dir/tavok" server -c "$work/config.yaml" >"$work/tavok.out" 2>&1) &
pids+=($!)
"$build_dir/bench/tavok_minimal_beast_server" "$beast_port" >"$work/beast.out" 2>&1 &
pids+=($!)
wait_port "$tavok_port"
wait_port "$beast_port"

load() {
  wrk -t2 -c64 -d2s "http://127.0.0.1:$1/health" >/dev/null  # warm-up
  wrk -t2 -c64 -d"$duration" --latency "http://127.0.0.1:$1/health"
}

beast_out=$(load "$beast_port")
tavok_out=$(load "$tavok_port")

rate() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }

beast_rate=$(rate "$beast_out")
tavok_rate=$(rate "$tavok_out")
ratio=$(awk -v a="$tavok_rate" -v b="$beast_rate" 'BEGIN {printf "%.2f", a / b}')
records=$(wc -l <"$work/tavok.log")

echo
echo "GET /health, wrk -t2 -c64 -d$duration, $(nproc) cores"
printf '  minimal Beast server  %12.0f req/s   p99 %s\n' "$beast_rate" "$(p99 "$beast_out")"
printf '  tavok                 %12.0f req/s   p99 %s\n' "$tavok_rate" "$(p99 "$tavok_out")"
echo "  ratio tavok / Beast   $ratio (target >= $target_ratio)"
echo "  request log records   $records"
if awk -v r="$ratio" -v t="$target_ratio" 'BEGIN {exit !(r < t)}'; then
  echo "  below target" >&2
fi
