# Shared steps of the route load scripts (sourced): the packages the build
# and the load need, a Release build of tavok, the local MariaDB and Redis,
# a database of its own with the shipped migrations, `tavok server` on a
# free port, and wrk with its figures. A fresh clone needs nothing else.
#
# The sourcing script sets bench_db, then calls bench_prepare, fills the
# database with `sql "$bench_db"`, and calls bench_serve. Everything it
# started is stopped on exit.

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${TAVOK_BUILD_DIR:-"$root/build-release"}
svc_dir=${TAVOK_BENCH_SERVICES:-"$root/.local/services"}
duration=${DURATION:-10s}

work=""
pid=""
release_pid=""
db_port=""
db_password=""
port=""
stop_services=1
running() { [ -f "$svc_dir/$1.pid" ] && kill -0 "$(cat "$svc_dir/$1.pid")" 2>/dev/null; }
sql() { mariadb -h 127.0.0.1 -P "$db_port" -u tavok -p"$db_password" "$@"; }

bench_cleanup() {
  for p in "$pid" "$release_pid"; do
    [ -n "$p" ] || continue
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  if [ -n "$db_port" ]; then sql -e "DROP DATABASE IF EXISTS $bench_db" 2>/dev/null || true; fi
  if [ "$stop_services" -eq 1 ]; then "$root/scripts/services.sh" stop "$svc_dir" || true; fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

# Installs what is missing and builds the given targets (default tavok) in
# $build_dir; TAVOK_BENCH_NO_BUILD=1 takes what is already built there.
# -DTAVOK_BUILD_BENCH=ON for the bench programs.
bench_build() {
  [ -z "${TAVOK_BENCH_NO_BUILD:-}" ] || return 0
  "$root/scripts/install-deps.sh"
  cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOK_BUILD_TESTS=OFF \
    -DTAVOK_BUILD_BENCH=ON >/dev/null
  cmake --build "$build_dir" -j "${TAVOK_JOBS:-$(nproc)}" --target "${@:-tavok}"
}

# Raises this shell's limit of open files to at least $1, and to 102,400
# when the hard limit allows (for the server and a client that each hold a
# descriptor per agent); stops, saying how many agents fit, when the hard
# limit is lower and cannot be raised.
bench_open_files() {
  local want=$1 limit
  limit=$((want > 102400 ? want : 102400))
  ulimit -Hn "$limit" 2>/dev/null || true
  ulimit -n "$limit" 2>/dev/null || ulimit -n "$(ulimit -Hn)"
  if [ "$(ulimit -n)" -lt "$want" ]; then
    echo "the limit of open files is $(ulimit -n) (hard limit $(ulimit -Hn), not raised here): $want" \
      "descriptors needed; at most $(($(ulimit -n) - 1024)) agents" >&2
    exit 1
  fi
}

# Writes a server's configuration to $1: listening on loopback port $2,
# the local MariaDB's database $3, the Redis on port $4, logging to $5.
bench_config() {
  cat >"$1" <<CONF
server:
  host: "127.0.0.1"
  port: $2
database:
  host: "127.0.0.1"
  port: $db_port
  username: "tavok"
  password: "$db_password"
  database: "$3"
redis:
  host: "127.0.0.1"
  port: $4
auth:
  password:
    bcrypt_cost: 4
  jwt:
    secret: "$(openssl rand -hex 32)"
forward:
  token_signing_secret: "$(openssl rand -hex 32)"
logger:
  level: "info"
  format: "json"
  output_path: "$5"
CONF
}

# Waits, 10 s at most, until something accepts connections on loopback
# port $1; fails when nothing does.
bench_wait_port() {
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  return 1
}

# Builds tavok, starts the services, creates the database and migrates it.
bench_prepare() {
  bench_build tavok

  work=$(mktemp -d /tmp/tavok-bench.XXXXXX)
  if running mariadb && running redis; then stop_services=0; fi
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM

  "$root/scripts/services.sh" start "$svc_dir" >/dev/null
  db_port=$(cat "$svc_dir/mariadb.port")
  db_password=$(cat "$svc_dir/mariadb.password")
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')

  bench_config "$work/config.yaml" "$port" "$bench_db" "$(cat "$svc_dir/redis.port")" "$work/tavok.log"

  sql -e "DROP DATABASE IF EXISTS $bench_db; CREATE DATABASE $bench_db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  (cd "$root" && env -u ENV "$build_dir/tavok" migrate -c "$work/config.yaml" up >"$work/migrate.out" 2>&1)
}

# A stand-in for GitHub's release API on loopback, answering every
# "latest release" with the version given (default 2.1.0), and the server
# configured to ask it: the lists that show update flags then measure the
# lookup's cache, not a time-out towards an unreachable GitHub. Call after
# bench_prepare, before bench_serve.
bench_fake_release() {
  local release_port
  release_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
  python3 - "$release_port" "${1:-2.1.0}" >"$work/release.out" 2>&1 <<'PY' &
import http.server, json, sys
port, version = int(sys.argv[1]), sys.argv[2]
body = json.dumps({"tag_name": "v" + version, "published_at": "2024-01-01T00:00:00Z", "assets": []}).encode()
class Release(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), Release).serve_forever()
PY
  release_pid=$!
  for _ in $(seq 1 100); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$release_port") 2>/dev/null; then break; fi
    sleep 0.05
  done
  cat >>"$work/config.yaml" <<CONF
agent_release:
  github_api_url: "http://127.0.0.1:$release_port"
CONF
}

# A stored status for each node whose id is read from standard input, as
# an agent's report leaves it in Redis: a hash "node:<id>:status" of the
# reported metrics with an hour to live (the bench's own keys).
bench_node_statuses() {
  python3 -c '
import sys, time
def command(*words):
    out = "*%d\r\n" % len(words)
    for w in words:
        w = str(w).encode()
        out += "$%d\r\n%s\r\n" % (len(w), w.decode())
    return out
fields = {"cpu_percent": "12.50", "memory_percent": "40.25", "memory_used": 4123456789, "memory_total": 8246913578,
          "disk_percent": "50.00", "uptime_seconds": 3600, "load_avg_1": "0.50", "tcp_connections": 12,
          "network_rx_rate": 1000, "network_tx_rate": 2000, "public_ipv4": "203.0.113.7", "agent_version": "2.0.3",
          "platform": "linux", "arch": "amd64", "cpu_cores": 4,
          "cpu_model_name": "Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz", "kernel_version": "6.1.0-18-amd64",
          "hostname": "edge.example.com", "updated_at": int(time.time())}
for line in sys.stdin:
    key = "node:%s:status" % line.strip()
    words = ["HSET", key]
    for k, v in fields.items():
        words += [k, v]
    sys.stdout.write(command(*words))
    sys.stdout.write(command("EXPIRE", key, 3600))
' | redis-cli -p "$(cat "$svc_dir/redis.port")" --pipe >/dev/null
}

# Removes the stored status of each node whose id is read from standard
# input: a Redis kept from an earlier run still holds the statuses it wrote
# under the same ids, which would turn a list without statuses into one with.
bench_clear_node_statuses() {
  sed 's/.*/DEL node:&:status/' | redis-cli -p "$(cat "$svc_dir/redis.port")" >/dev/null
}

# Starts `tavok server` and waits until it accepts connections.
bench_serve() {
  (cd "$work" && exec env -u ENV "$build_dir/tavok" server -c "$work/config.yaml" >"$work/tavok.out" 2>&1) &
  pid=$!
  if bench_wait_port "$port"; then return 0; fi
  echo "tavok did not start" >&2
  cat "$work/tavok.out" >&2
  return 1
}

# wrk's Lua that seeds each thread's generator on its own, from the clock
# and the thread's number: unseeded, every thread draws the same sequence.
# A script that draws at random starts with it (write it first).
bench_wrk_seed() {
  cat <<'LUA'
local threads = 0
setup = function(thread)
  threads = threads + 1
  thread:set("id", threads)
end
init = function()
  math.randomseed(os.time() * 1000 + id)
end
LUA
}

# wrk's report for one URL after a short warm-up; further arguments go to
# wrk (headers). CONNECTIONS (default 64) sets how many connections wrk
# keeps open, WRK_THREADS (default 2) how many threads drive them. The
# client's own CPU time is kept for client_cpu.
load() {
  local url=$1
  shift
  local threads=${WRK_THREADS:-2}
  wrk -t"$threads" -c"${CONNECTIONS:-64}" -d2s "$@" "$url" >/dev/null
  local TIMEFORMAT='%U %S %R'
  { time wrk -t"$threads" -c"${CONNECTIONS:-64}" -d"$duration" --latency "$@" "$url" 2>/dev/null; } 2>"$work/wrk.time"
}

# The load client's CPU in the last load, in cores (user and system time
# over wall time): near WRK_THREADS, the client and not the server is the
# bound.
client_cpu() { awk '{printf "%.2f", ($1 + $2) / $3}' "$work/wrk.time"; }

rate() { awk '/^Requests\/sec:/ {print $2}' <<<"$1"; }
p99() { awk '$1 == "99%" {print $2}' <<<"$1"; }
non2xx() { awk '/Non-2xx or 3xx responses:/ {n = $NF} END {print n + 0}' <<<"$1"; }
# connect, read, write and timeout errors added up (wrk prints the line only
# when there are some).
socket_errors() {
  awk '/Socket errors:/ {gsub(",", ""); n = $4 + $6 + $8 + $10} END {print n + 0}' <<<"$1"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.3f", a / b}'; }
