#!/usr/bin/env bash
# Pushes across server processes: two `tavok server` processes on one
# database and one Redis, AGENTS node agents (default 1,000), each with a
# node of its own, half connected to each process, and CHANGES node changes
# (default 100) made through the first process, alternately to a node whose
# agent is on it and to one whose agent is on the other. Reports, for both
# groups, the delay from sending the change to its "config_sync" reaching
# the agent (p50, p99, max, and changes that never arrived), beside GET
# /health through the same connection in the same run. Run it a few times:
# the machine's load is in every figure.
#
# TAVOK_BENCH_NO_BUILD=1 TAVOK_BUILD_DIR=build runs the tavok already built
# there (a Debug build gives pessimistic figures).
#
#   bench/agent_push_processes.sh        AGENTS=2000 CHANGES=200 bench/agent_push_processes.sh
set -euo pipefail

agents=${AGENTS:-1000}
changes=${CHANGES:-100}
bench_db=tavok_bench_push

source "$(dirname "$0")/lib/serve.sh"
# Each server holds a descriptor per agent it holds, the client one each.
bench_open_files $((agents + 1024))
bench_prepare
g++ -O2 -std=c++20 -o "$work/tavok_push_bench" "$root/bench/agent_push_processes.cpp" -pthread

# One Trojan node per agent (an address of its own: address and port are
# unique together), its token and public id in files for the client.
python3 - "$agents" "$work/tokens" "$work/sids" "$work/nodes.sql" <<'PY'
import hashlib, sys
n, tokens, sids, sql = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
with open(tokens, "w") as t, open(sids, "w") as d, open(sql, "w") as s:
    for i in range(n):
        token = "bench-push-token-%06d" % i
        sid = "node_p%010d" % i
        t.write(token + "\n")
        d.write(sid + "\n")
        if i % 500 == 0:
            if i: s.write(";\n")
            s.write("INSERT INTO nodes (sid, name, server_address, agent_port, protocol, status, group_ids, "
                    "token_hash, created_at, updated_at) VALUES ")
        else:
            s.write(",")
        s.write("('%s', 'push-%d', 'edge%d.example.com', 443, 'trojan', 'active', '[]', '%s', NOW(3), NOW(3))"
                % (sid, i, i, hashlib.sha256(token.encode()).hexdigest()))
    s.write(";\n")
PY
sql "$bench_db" <"$work/nodes.sql"
echo "INSERT INTO node_trojan_configs (node_id, transport_protocol, created_at, updated_at)
  SELECT id, 'tcp', NOW(3), NOW(3) FROM nodes;" | sql "$bench_db"

cat >>"$work/config.yaml" <<CONF
admin:
  email: "bench-push-admin@example.com"
  password: "BenchPush12345"
CONF

bench_serve

# The second process: the same configuration on a port (and log) of its own.
port_b=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()')
sed -e "s/^  port: $port\$/  port: $port_b/" -e "s#$work/tavok.log#$work/tavok_b.log#" "$work/config.yaml" \
  >"$work/config_b.yaml"
pid_b=""
stop_b() {
  if [ -n "$pid_b" ]; then
    kill "$pid_b" 2>/dev/null || true
    wait "$pid_b" 2>/dev/null || true
  fi
  bench_cleanup
}
trap stop_b EXIT
(cd "$work" && exec env -u ENV "$build_dir/tavok" server -c "$work/config_b.yaml" >"$work/tavok_b.out" 2>&1) &
pid_b=$!
for _ in $(seq 1 200); do
  if (exec 3<>"/dev/tcp/127.0.0.1/$port_b") 2>/dev/null; then break; fi
  sleep 0.05
done

curl -s -c "$work/jar" -o /dev/null -H 'Content-Type: application/json' \
  -d '{"email":"bench-push-admin@example.com","password":"BenchPush12345"}' "http://127.0.0.1:$port/auth/login"
jwt=$(awk '$6 == "access_token" {print $7}' "$work/jar")

echo "$agents agents on two processes, $changes node changes through the first, $(nproc) cores"
"$work/tavok_push_bench" "$port" "$port_b" "$work/tokens" "$work/sids" "$jwt" "$changes" 2
