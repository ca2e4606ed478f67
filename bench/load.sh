#!/usr/bin/env bash
# Request rates of tavok on loopback, each loaded by `wrk -t2 -c64
# -d10s --latency`:
#
#   GET /health      against a minimal Beast server that answers the same
#                    body (bench/minimal_beast_server.cpp): the HTTP layer.
#   GET /auth/me     with a valid access token: the authentication
#                    middleware (token check and one user lookup) plus the
#                    handler's own user read.
#   POST /auth/login bcrypt-bound: reported next to the bcrypt checks per
#                    second that bench/bcrypt_bench.cpp measures at the same
#                    cost (10, set in the server's configuration).
#
# tavok runs as `tavok server` does in production, with its full start-up
# (MariaDB and Redis from the local services, a database of its own with the
# shipped migrations), its three global middleware and one "HTTP request
# completed" record per request. The records go to a file: a terminal would
# make the benchmark measure the terminal.
#
# The login route shares the rate limiter's budget of 100 requests per 60 s
# per client address. Production stays as it is: the bench server trusts the
# loopback address as a proxy, and the wrk script gives every login its own
# X-Forwarded-For address from 198.18.0.0/15 (the range set aside for
# benchmarks), so no client address comes near its budget.
#
#   bench/load.sh            DURATION=30s bench/load.sh
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build_dir=${TAVOK_BUILD_DIR:-"$root/build-release"}
svc_dir=${TAVOK_BENCH_SERVICES:-"$root/.local/services"}
duration=${DURATION:-10s}
target_ratio=0.8
bcrypt_cost=10
bench_db=tavok_bench

# TAVOK_BENCH_NO_BUILD=1 takes what is already built in $build_dir.
if [ -z "${TAVOK_BENCH_NO_BUILD:-}" ]; then
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOK_BUILD_BENCH=ON \
    -DTAVOK_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build_dir" -j "${TAVOK_JOBS:-$(nproc)}" --target tavok tavok_minimal_beast_server tavok_bcrypt_bench
fi

work=$(mktemp -d /tmp/tavok-bench.XXXXXX)
pids=()
running() { [ -f "$svc_dir/$1.pid" ] && kill -0 "$(cat "$svc_dir/$1.pid")" 2>/dev/null; }
stop_services=1
if running mariadb && running redis; then stop_services=0; fi

db_port=""
db_password=""
sql() { mariadb -h 127.0.0.1 -P "$db_port" -u tavok -p"$db_password" -e "$1"; }

cleanup() {
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$db_port" ]; then sql "DROP DATABASE IF EXISTS $bench_db" 2>/dev/null || true; fi
  if [ "$stop_services" -eq 1 ]; then "$root/scripts/services.sh" stop "$svc_dir" || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

"$root/scripts/services.sh" start "$svc_dir" >/dev/null
db_port=$(cat "$svc_dir/mariadb.port")
db_password=$(cat "$svc_dir/mariadb.password")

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
  trusted_proxies: ["127.0.0.1"]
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
  password:
    bcrypt_cost: $bcrypt_cost
  jwt:
    secret: "$(openssl rand -hex 32)"
forward:
  token_signing_secret: "$(openssl rand -hex 32)"
logger:
  level: "info"
  format: "json"
  output_path: "$work/tavok.log"
EOF

sql "DROP DATABASE IF EXISTS $bench_db; CREATE DATABASE $bench_db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
(cd "$root" && env -u ENV "$build_dir/tavok" migrate -c "$work/config.yaml" up >"$work/migrate.out" 2>&1)

(cd "$work" && exec env -u ENV "$build_dir/tavok" server -c "$work/config.yaml" >"$work/tavok.out" 2>&1) &
pids+=($!)
"$build_dir/bench/tavok_minimal_beast_server" "$beast_port" >"$work/beast.out" 2>&1 &
pids+=($!)
wait_port "$tavok_port"
wait_port "$beast_port"

# One account, signed in once for the token that GET /auth/me carries.
email="bench@example.com"
password="BenchPass123"
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"name\":\"Bench User\",\"password\":\"$password\"}" \
  "http://127.0.0.1:$tavok_port/auth/register"
access_token=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"$email\",\"password\":\"$password\"}" "http://127.0.0.1:$tavok_port/auth/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: access_token=\([^;]*\);.*/\1/p')
if [ -z "$access_token" ]; then
  echo "could not sign the bench user in" >&2
  exit 1
fi

# The logins rotate over 256 copies of that account (same password hash):
# an account counts every attempt before its password is checked and locks
# at five in flight, so 64 connections on one account would mostly measure
# the lock. Every login also comes from its own forwarded address: wrk's
# threads each walk their own half of 198.18.0.0/15 and of the accounts.
accounts=256
for k in $(seq 1 "$accounts"); do
  echo "INSERT INTO users (sid, email, name, role, email_verified, password_hash, status)
    SELECT 'usr_bench$k', 'bench$k@example.com', name, role, email_verified, password_hash, status
    FROM users WHERE email = '$email';"
done | mariadb -h 127.0.0.1 -P "$db_port" -u tavok -p"$db_password" "$bench_db"

cat >"$work/login.lua" <<EOF
local threads = 0
function setup(thread)
  thread:set("base", threads * 65536)
  thread:set("first_account", threads * $((accounts / 2)))
  threads = threads + 1
end
local n = 0
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
function request()
  local i = base + (n % 65536)
  local account = (first_account + n) % $accounts + 1
  n = n + 1
  local ip = string.format("198.%d.%d.%d", 18 + math.floor(i / 65536), math.floor(i / 256) % 256, i % 256)
  local body = string.format('{"email":"bench%d@example.com","password":"$password"}', account)
  return wrk.format(nil, "/auth/login", { ["X-Forwarded-For"] = ip }, body)
end
EOF

load() {
  local url=$1
  shift
  wrk -t2 -c64 -d2s "$@" "$url" >/dev/null  # warm-up
  wrk -t2 -c64 -d"$duration" --latency "$@" "$url"
}

beast_out=$(load "http://127.0.0.1:$beast_port/health")
tavok_out=$(load "http://127.0.0.1:$tavok_port/health")
me_out=$(load "http://127.0.0.1:$tavok_port/auth/me" -H "Authorization: Bearer $access_token")
login_out=$(load "http://127.0.0.1:$tavok_port" -s "$work/login.lua")

# bcrypt on one core at the cost the server uses: hashes (registration) and
# checks (what a login does, one bcrypt run each).
bcrypt_json=$("$build_dir/bench/tavok_bcrypt_bench" --benchmark_filter="BM_Bcrypt(Hash|Verify)/$bcrypt_cost/" \
  --benchmark_format=json 2>/dev/null)
bcrypt_rate() {
  python3 -c 'import json,sys
name, counter = sys.argv[1], sys.argv[2]
for b in json.load(sys.stdin)["benchmarks"]:
    if b["name"].startswith(name):
        print(b[counter])' "$1" "$2" <<<"$bcrypt_json"
}
hashes=$(bcrypt_rate "BM_BcryptHash/" "hashes/s")
verifies=$(bcrypt_rate "BM_BcryptVerify/" "verifies/s")

rate() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }
non2xx() { awk '/Non-2xx or 3xx responses:/ {n = $NF} END {print n + 0}' <<<"$1"; }

beast_rate=$(rate "$beast_out")
tavok_rate=$(rate "$tavok_out")
me_rate=$(rate "$me_out")
login_rate=$(rate "$login_out")
ratio=$(awk -v a="$tavok_rate" -v b="$beast_rate" 'BEGIN {printf "%.2f", a / b}')
cores=$(nproc)
login_per_check=$(awk -v a="$login_rate" -v b="$verifies" 'BEGIN {printf "%.2f", a / b}')
login_per_core=$(awk -v a="$login_rate" -v b="$verifies" -v c="$cores" 'BEGIN {printf "%.2f", a / (b * c)}')
records=$(wc -l <"$work/tavok.log")

echo
echo "wrk -t2 -c64 -d$duration, $cores cores"
echo "GET /health"
printf '  minimal Beast server  %12.0f req/s   p99 %s\n' "$beast_rate" "$(p99 "$beast_out")"
printf '  tavok                 %12.0f req/s   p99 %s\n' "$tavok_rate" "$(p99 "$tavok_out")"
echo "  ratio tavok / Beast   $ratio (target >= $target_ratio)"
echo "GET /auth/me (access token, one user lookup in the middleware, one in the handler)"
printf '  tavok                 %12.0f req/s   p99 %s   non-2xx %s\n' "$me_rate" "$(p99 "$me_out")" \
  "$(non2xx "$me_out")"
echo "POST /auth/login (bcrypt cost $bcrypt_cost)"
printf '  tavok                 %12.1f logins/s p99 %s   non-2xx %s\n' "$login_rate" "$(p99 "$login_out")" \
  "$(non2xx "$login_out")"
printf '  bcrypt hash, 1 core   %12.1f hashes/s (bench/bcrypt_bench.cpp)\n' "$hashes"
printf '  bcrypt check, 1 core  %12.1f checks/s (bench/bcrypt_bench.cpp)\n' "$verifies"
echo "  logins / bcrypt checks on one core   $login_per_check"
echo "  logins / bcrypt checks on all $cores cores  $login_per_core"
echo "request log records     $records"
if awk -v r="$ratio" -v t="$target_ratio" 'BEGIN {exit !(r < t)}'; then
  echo "  /health below target" >&2
fi
