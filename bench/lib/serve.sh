# Shared steps of the route load scripts (sourced): a Release build of
# tavok, the local MariaDB and Redis, a database of its own with the shipped
# migrations, `tavok server` on a free port, and wrk with its figures.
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
db_port=""
db_password=""
port=""
stop_services=1
running() { [ -f "$svc_dir/$1.pid" ] && kill -0 "$(cat "$svc_dir/$1.pid")" 2>/dev/null; }
sql() { mariadb -h 127.0.0.1 -P "$db_port" -u tavok -p"$db_password" "$@"; }

bench_cleanup() {
  if [ -n "$pid" ]; then
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if [ -n "$db_port" ]; then sql -e "DROP DATABASE IF EXISTS $bench_db" 2>/dev/null || true; fi
  if [ "$stop_services" -eq 1 ]; then "$root/scripts/services.sh" stop "$svc_dir" || true; fi
  if [ -n "$work" ]; then rm -rf "$work"; fi
}

# Raises this shell's limit of open files to $1 (for the server and a client
# that each hold a descriptor per agent); stops when the hard limit is
# lower.
bench_open_files() {
  local hard
  hard=$(ulimit -Hn)
  if [ "$hard" != unlimited ] && [ "$hard" -lt "$1" ]; then
    echo "the hard limit of open files ($hard) is below $1" >&2
    exit 1
  fi
  ulimit -n "$1"
}

# Builds tavok, starts the services, creates the database and migrates it.
bench_prepare() {
  # TAVOK_BENCH_NO_BUILD=1 takes the tavok already in $build_dir as it is.
  if [ -z "${TAVOK_BENCH_NO_BUILD:-}" ]; then
    cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOK_BUILD_TESTS=OFF >/dev/null
    cmake --build "$build_dir" -j "${TAVOK_JOBS:-$(nproc)}" --target tavok
  fi

  work=$(mktemp -d /tmp/tavok-bench.XXXXXX)
  if running mariadb && running redis; then stop_services=0; fi
  trap bench_cleanup EXIT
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
  password:
    bcrypt_cost: 4
  jwt:
    secret: "$(openssl rand -hex 32)"
forward:
  token_signing_secret: "$(openssl rand -hex 32)"
logger:
  level: "info"
  format: "json"
  output_path: "$work/tavok.log"
CONF

  sql -e "DROP DATABASE IF EXISTS $bench_db; CREATE DATABASE $bench_db CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"
  (cd "$root" && env -u ENV "$build_dir/tavok" migrate -c "$work/config.yaml" up >"$work/migrate.out" 2>&1)
}

# Starts `tavok server` and waits until it accepts connections.
bench_serve() {
  (cd "$work" && exec env -u ENV "$build_dir/tavok" server -c "$work/config.yaml" >"$work/tavok.out" 2>&1) &
  pid=$!
  for _ in $(seq 1 200); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "tavok did not start" >&2
  cat "$work/tavok.out" >&2
  return 1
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
