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
#   bench/ws_agents.sh        AGENTS=2000 HOLD=30 bench/ws_agents.sh
set -euo pipefail

agents=${AGENTS:-10000}
hold=${HOLD:-60}
status=${STATUS:-4}
bench_db=tavok_bench_ws
ulimit -n "$((agents * 2 + 1024))"

source "$(dirname "$0")/lib/serve.sh"
bench_prepare
cmake -S "$root" -B "$build_dir" -DTAVOK_BUILD_BENCH=ON >/dev/null
cmake --build "$build_dir" -j "$(nproc)" --target tavok_ws_agents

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

bench_serve
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

idle_rss=$(rss_kib)
cpu0=$(cpu_ticks)
sleep 10
idle_cpu=$(( $(cpu_ticks) - cpu0 ))

cpu0=$(cpu_ticks)
start=$(date +%s)
result=$("$build_dir/bench/tavok_ws_agents" "$port" "$work/tokens" "$hold" "$status" 2)
elapsed=$(( $(date +%s) - start ))
busy_cpu=$(( $(cpu_ticks) - cpu0 ))
busy_rss=$(rss_kib)

echo
echo "$agents agents, status every ${status}s, held ${hold}s, $(nproc) cores"
echo "client: $result"
printf 'server RSS       idle %7d KiB   with agents %7d KiB (%.1f KiB per agent)\n' "$idle_rss" "$busy_rss" \
  "$(awk -v a="$busy_rss" -v b="$idle_rss" -v n="$agents" 'BEGIN {print (a - b) / n}')"
printf 'server CPU       idle %6.1f%% of a core   with agents %6.1f%% of a core\n' \
  "$(awk -v t="$idle_cpu" -v hz="$hz" 'BEGIN {print 100 * t / hz / 10}')" \
  "$(awk -v t="$busy_cpu" -v hz="$hz" -v s="$elapsed" 'BEGIN {print 100 * t / hz / s}')"
alive=$(sed -n 's/.*alive=\([0-9]*\).*/\1/p' <<<"$result")
echo "goal: alive = $agents and RSS < 1048576 KiB: $([ "$alive" = "$agents" ] && [ "$busy_rss" -lt 1048576 ] && echo met || echo missed)"
