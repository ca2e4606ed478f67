#!/usr/bin/env bash
# The run command: installs what is missing, starts a local MariaDB and Redis
# with their data under .local/services, writes .local/config.yaml with
# generated secrets on the first run, builds a Release binary in
# build-release/, applies the migrations and runs `tavok server` in the
# foreground on 127.0.0.1:8080. Ctrl-C stops the server, then the services
# this script started.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"

local_dir="$root/.local"
svc_dir="$local_dir/services"
config="$local_dir/config.yaml"
build_dir=${TAVOK_BUILD_DIR:-"$root/build-release"}
db_name=tavok_dev
mkdir -p "$local_dir"

# Services that were already up (a second run beside the first) stay up.
stop_services=1
if [ -d "$svc_dir" ] && "$root/scripts/services.sh" running "$svc_dir"; then stop_services=0; fi

cleanup() {
  if [ "$stop_services" -eq 1 ]; then
    echo "stopping MariaDB and Redis..."
    "$root/scripts/services.sh" stop "$svc_dir" || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# The exports it prints are for the test suite; the values are read from
# the services directory below.
"$root/scripts/services.sh" start "$svc_dir" >/dev/null

db_port=$(cat "$svc_dir/mariadb.port")
db_password=$(cat "$svc_dir/mariadb.password")
redis_port=$(cat "$svc_dir/redis.port")

mariadb --no-defaults -h 127.0.0.1 -P "$db_port" -u tavok -p"$db_password" \
  -e "CREATE DATABASE IF NOT EXISTS $db_name CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci"

if [ ! -f "$config" ]; then
  umask 077
  cat >"$config" <<EOF
# Written by scripts/run.sh for a local run; edit freely. The database and
# Redis ports follow the local services and are updated on every run.
server:
  host: "127.0.0.1"
  port: 8080

database:
  host: "127.0.0.1"
  port: $db_port
  username: "tavok"
  password: "$db_password"
  database: "$db_name"

redis:
  host: "127.0.0.1"
  port: $redis_port

auth:
  jwt:
    secret: "$(openssl rand -hex 32)"

forward:
  token_signing_secret: "$(openssl rand -hex 32)"
EOF
  umask 022
  echo "wrote $config"
else
  # The services pick free ports when they start: point the file at them.
  sed -i -e "/^database:/,/^[^ ]/ s/^  port: .*/  port: $db_port/" \
    -e "/^database:/,/^[^ ]/ s/^  password: .*/  password: \"$db_password\"/" \
    -e "/^redis:/,/^[^ ]/ s/^  port: .*/  port: $redis_port/" "$config"
fi

cmake -S "$root" -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTAVOK_BUILD_TESTS=OFF
cmake --build "$build_dir" -j "$(nproc)" --target tavok

# The server never changes the schema itself.
"$build_dir/tavok" migrate up -c "$config"

# In the foreground: Ctrl-C reaches the server, which shuts down in order;
# the traps then stop the services.
set +e
"$build_dir/tavok" server -c "$config"
status=$?
set -e
exit "$status"
