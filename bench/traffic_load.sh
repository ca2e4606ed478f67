#!/usr/bin/env bash
# Node traffic intake under load, against GET /health of the same server in
# the same run: `wrk -t2 -c64 -d10s --latency` on each.
#
#   GET /health                    the HTTP layer alone
#   POST /agents/:nodesid/traffic  reports of 100 items over 50 subscriptions
#                                  of the node: the token check (one indexed
#                                  read), the body, the node's served
#                                  subscriptions (kept in memory), the report
#                                  staged in Redis (group commit) before the
#                                  answer, the quota checks after it
#
# /health is loaded before and after the traffic run and the ratio taken
# against the mean of the two, so that a change in the machine's load
# during the run (it is shared) weighs less on the figure.
#
# Beside the rates: Redis during the traffic run (INFO commandstats before
# and after it): the commands that write per second (Redis's own "write"
# flag; the commands a script runs count too), the scripts per second (one
# per group commit, which is what keeps the round trips low) and every
# command's rate ("w" marks writes). The machine's load average is printed
# with the figures.
#
# The figure is items accepted per second (reports answered 200 × the items of a report);
# every report is checked to have had no item rejected. The goal is 100,000
# items/s on an 8-core machine. ITEMS=1 sends reports of one item, which
# shows what a report costs apart from its items.
#
# tavok runs as `tavok server` does in production (MariaDB and Redis from
# the local services, a database of its own with the shipped migrations).
#
#   bench/traffic_load.sh            DURATION=30s bench/traffic_load.sh
set -euo pipefail

bench_db=tavok_bench_traffic
goal=100000
items=${ITEMS:-100}
source "$(dirname "$0")/lib/serve.sh"
bench_prepare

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

# The report every request sends: $items items, spread over the 50
# subscriptions.
python3 - "$work/report.json" "$items" <<'PY'
import json, sys
items = [{"subscription_id": "sub_bench%07d" % (i % 50 + 1), "upload": 1000 + i, "download": 5000 + i}
         for i in range(int(sys.argv[2]))]
open(sys.argv[1], "w").write(json.dumps(items))
PY
cat >"$work/traffic.lua" <<LUA
wrk.method = "POST"
local f = io.open("$work/report.json")
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["X-Node-Token"] = "$token"
-- Each thread counts in its own Lua state; done() sums them.
local threads = {}
setup = function(thread) table.insert(threads, thread) end
rejected = 0
response = function(status, headers, body)
  if status ~= 200 or not string.find(body, '"subscriptions_updated":$(( items < 50 ? items : 50 ))', 1, true) then
    rejected = rejected + 1
  end
end
done = function(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do n = n + t:get("rejected") end
  io.write("reports not wholly accepted: " .. n .. "\n")
end
LUA

bench_serve

# Redis commands so far, per command ("name calls" lines).
redis_calls() {
  redis-cli -p "$(cat "$svc_dir/redis.port")" INFO commandstats | tr -d '\r' |
    sed -n 's/^cmdstat_\([^:]*\):calls=\([0-9]*\),.*/\1 \2/p' | sort
}

health_out=$(load "http://127.0.0.1:$port/health")
redis_calls >"$work/calls.before"
traffic_started=$(date +%s.%N)
traffic_out=$(load "http://127.0.0.1:$port/agents/$node_sid/traffic" -s "$work/traffic.lua")
traffic_seconds=$(awk -v a="$traffic_started" -v b="$(date +%s.%N)" 'BEGIN {print b - a}')
redis_calls >"$work/calls.after"
health_after_out=$(load "http://127.0.0.1:$port/health")

refused() { awk '/reports not wholly accepted:/ {print $NF}' <<<"$1"; }
health_before=$(rate "$health_out")
health_after=$(rate "$health_after_out")
health_rate=$(awk -v a="$health_before" -v b="$health_after" 'BEGIN {print (a + b) / 2}')
traffic_rate=$(rate "$traffic_out")
items_rate=$(awk -v r="$traffic_rate" -v n="$items" 'BEGIN {printf "%.0f", r * n}')

echo
echo "wrk -t2 -c64 -d$duration, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'GET /health                   %10.0f req/s    p99 %s   (before %.0f, after %.0f)\n' "$health_rate" \
  "$(p99 "$health_out")" "$health_before" "$health_after"
printf 'POST /agents/:nodesid/traffic %10.0f req/s    p99 %s   not wholly accepted %s\n' "$traffic_rate" \
  "$(p99 "$traffic_out")" "$(refused "$traffic_out")"
printf 'items accepted                %10s items/s  (goal %s)\n' "$items_rate" "$goal"
echo "ratio traffic reports / health  $(ratio "$traffic_rate" "$health_rate")"
# Per command over the traffic run: calls per second, and whether Redis
# flags it a write. Commands a script runs are counted as well.
redis_port=$(cat "$svc_dir/redis.port")
join -a 2 -e 0 -o 0,1.2,2.2 "$work/calls.before" "$work/calls.after" | while read -r name before after; do
  [ "$after" -gt "$before" ] || continue
  writes=0
  if redis-cli -p "$redis_port" --raw COMMAND INFO "$name" | grep -qx write; then writes=1; fi
  echo "$name $((after - before)) $writes"
done >"$work/calls.run"
awk -v t="$traffic_seconds" '
  { all += $2; if ($3) writes += $2; if ($1 == "evalsha" || $1 == "eval") scripts += $2
    if ($2 >= t) by = by sprintf(" %s %.0f%s,", $1, $2 / t, $3 ? "w" : "") }
  END { printf "redis during the traffic run  %10.0f writes/s  (%.0f scripts/s; %.0f commands/s in all, those in scripts included)\n", writes / t, scripts / t, all / t
        sub(/,$/, "", by); printf "  per second:%s\n", by }' <(sort -k2 -nr "$work/calls.run")
