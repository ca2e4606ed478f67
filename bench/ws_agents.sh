#!/usr/bin/env bash
# Node agents by the thousand on one server process: AGENTS websockets on
# /ws/node-agent (default 10,000), each with a node of its own, sending
# "status" every STATUS seconds and answering the server's pings, held for
# HOLD seconds. Reports how many connections are alive at the end, and the
# server's resident memory and CPU time over the hold, against the same
# server idle before the agents came. Goal: every connection alive, under
# 1 GiB.
#
# A node that sends no "status" for 5 s is disconnected by the hub, so the
# default period is 4 s (STATUS=10 shows the time-out dropping them all).
# The file-descriptor limit is raised here, for the server and the client,
# not in the product.
#
# With STREAMS=N it also holds N administrator event streams (GET
# /nodes/events, 5 per administrator, so N/5 administrators are made) and
# reports the "nodes:status" frames they received per second and their
# delay from creation to arrival (p50, p99):
#
#   AGENTS=1000 STATUS=1 STREAMS=100 HOLD=30 bench/ws_agents.sh
#
# TAVOK_BENCH_NO_BUILD=1 TAVOK_BUILD_DIR=build runs the tavok already built
# there (a Debug build gives pessimistic figures).
#
#   bench/ws_agents.sh        AGENTS=2000 HOLD=30 bench/ws_agents.sh
set -euo pipefail

agents=${AGENTS:-10000}
hold=${HOLD:-60}
status=${STATUS:-4}
streams=${STREAMS:-0}
bench_db=tavok_bench_ws

source "$(dirname "$0")/lib/serve.sh"
# Each process (the server, the client) holds one descriptor per agent.
bench_open_files $((agents + 1024))
bench_prepare
# The client: Asio and Beast header-only, nothing of tavok.
g++ -O2 -std=c++20 -o "$work/tavok_ws_agents" "$root/bench/ws_agents.cpp" -pthread

# One Trojan node per agent, its token in a file for the client.
python3 - "$agents" "$work/tokens" "$work/nodes.sql" <<'PY'
import hashlib, sys
n, tokens, sql = int(sys.argv[1]), sys.argv[2], sys.argv[3]
with open(tokens, "w") as t, open(sql, "w") as s:
    for i in range(n):
        token = "bench-node-token-%06d" % i
        t.write(token + "\n")
        if i % 500 == 0:
            if i: s.write(";\n")
            s.write("INSERT INTO nodes (sid, name, server_address, agent_port, protocol, status, group_ids, "
                    "token_hash, created_at, updated_at) VALUES ")
        else:
            s.write(",")
        s.write("('node_b%010d', 'bench-%d', 'edge%d.example.com', 443, 'trojan', 'active', '[]', '%s', NOW(3), NOW(3))"
                % (i, i, i, hashlib.sha256(token.encode()).hexdigest()))
    s.write(";\n")
PY
sql "$bench_db" <"$work/nodes.sql"

if [ "$streams" -gt 0 ]; then
  cat >>"$work/config.yaml" <<CONF
admin:
  email: "bench-admin-0@example.com"
  password: "BenchAdmin12345"
CONF
fi

bench_serve

# The administrators: the seeded one makes the others, which become
# administrators in the table; each signs in for its access token.
jwt_file="$work/jwts"
: >"$jwt_file"
if [ "$streams" -gt 0 ]; then
  admins=$(( (streams + 4) / 5 ))
  base="http://127.0.0.1:$port"
  login() {
    curl -s -c "$work/jar.$1" -o /dev/null -H 'Content-Type: application/json' \
      -d "{\"email\":\"bench-admin-$1@example.com\",\"password\":\"BenchAdmin12345\"}" "$base/auth/login"
    awk '$6 == "access_token" {print $7}' "$work/jar.$1"
  }
  root_jwt=$(login 0)
  for i in $(seq 1 $((admins - 1))); do
    curl -s -o /dev/null -H "Authorization: Bearer $root_jwt" -H 'Content-Type: application/json' \
      -d "{\"email\":\"bench-admin-$i@example.com\",\"name\":\"Bench $i\",\"password\":\"BenchAdmin12345\"}" \
      "$base/users"
  done
  echo "UPDATE users SET role = 'admin', status = 'active', email_verified = TRUE
    WHERE email LIKE 'bench-admin-%@example.com';" | sql "$bench_db"
  echo "$root_jwt" >>"$jwt_file"
  for i in $(seq 1 $((admins - 1))); do login "$i" >>"$jwt_file"; done
  echo "administrators signed in: $(grep -c . "$jwt_file") of $admins"
  echo "a stream answers: $(curl -s -m 2 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $root_jwt" \
    "$base/nodes/events" || true)"
fi

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

idle_rss=$(rss_kib)
cpu0=$(cpu_ticks)
sleep 10
idle_cpu=$(( $(cpu_ticks) - cpu0 ))

cpu0=$(cpu_ticks)
start=$(date +%s)
result=$("$work/tavok_ws_agents" "$port" "$work/tokens" "$hold" "$status" 2 "$jwt_file" 5)
elapsed=$(( $(date +%s) - start ))
busy_cpu=$(( $(cpu_ticks) - cpu0 ))
busy_rss=$(rss_kib)

echo
echo "$agents agents, status every ${status}s, held ${hold}s, $(nproc) cores"
echo "client: $result"
if [ "$streams" -gt 0 ]; then
  echo "(each stream should receive one nodes:status frame per second: $streams frames/s in all)"
fi
printf 'server RSS       idle %7d KiB   with agents %7d KiB (%.1f KiB per agent)\n' "$idle_rss" "$busy_rss" \
  "$(awk -v a="$busy_rss" -v b="$idle_rss" -v n="$agents" 'BEGIN {print (a - b) / n}')"
printf 'server CPU       idle %6.1f%% of a core   with agents %6.1f%% of a core\n' \
  "$(awk -v t="$idle_cpu" -v hz="$hz" 'BEGIN {print 100 * t / hz / 10}')" \
  "$(awk -v t="$busy_cpu" -v hz="$hz" -v s="$elapsed" 'BEGIN {print 100 * t / hz / s}')"
alive=$(sed -n 's/.*alive=\([0-9]*\).*/\1/p' <<<"$result")
echo "goal: alive = $agents and RSS < 1048576 KiB: $([ "$alive" = "$agents" ] && [ "$busy_rss" -lt 1048576 ] && echo met || echo missed)"
