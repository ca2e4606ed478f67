#!/usr/bin/env bash
# The administrator's node list under load, against GET /health of the same
# server in the same run: `wrk -t2 -c64 -d10s --latency` on each.
#
#   GET /health             the HTTP layer alone
#   GET /nodes?page_size=100  an administrator, 200 nodes of all six
#                           protocols: the token check and its user read,
#                           the page with its count and the protocol
#                           configurations of the page, the nodes' live
#                           statuses (one pipelined Redis read) and the
#                           latest agent release (the lookup's cache), then
#                           the views
#   the same page again once every node has a live status, as agents that
#                           report leave it (a hash of 67 fields each),
#                           which each view then carries
#
# The latest agent release comes from a stand-in for GitHub on loopback, so
# the figure never waits on an unreachable GitHub.
#
#   bench/nodes_load.sh            DURATION=30s bench/nodes_load.sh
set -euo pipefail

bench_db=tavok_bench_nodes
source "$(dirname "$0")/lib/serve.sh"
bench_prepare
bench_fake_release
bench_serve

base="http://127.0.0.1:$port"
password="Bench-Secret-1"
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"admin@example.com\",\"name\":\"Bench Admin\",\"password\":\"$password\"}" "$base/auth/register"
echo "UPDATE users SET role = 'admin' WHERE email = 'admin@example.com';" | sql "$bench_db"
token=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"admin@example.com\",\"password\":\"$password\"}" "$base/auth/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: access_token=\([^;]*\);.*/\1/p')
[ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }

protocols=(shadowsocks trojan vless vmess hysteria2 tuic)
for i in $(seq 1 200); do
  proto=${protocols[$((i % 6))]}
  body="{\"name\":\"Node $i\",\"server_address\":\"10.0.$((i / 250)).$((i % 250))\",\"agent_port\":8443,
    \"protocol\":\"$proto\",\"encryption_method\":\"aes-256-gcm\",\"tags\":[\"bench\"],\"region\":\"r$((i % 7))\"}"
  curl -sf -o /dev/null -H "Authorization: Bearer $token" -H 'Content-Type: application/json' -d "$body" \
    "$base/nodes" || { echo "creating node $i failed" >&2; exit 1; }
done

sql -N "$bench_db" -e "SELECT id FROM nodes" | bench_clear_node_statuses
listed=$(curl -sf -H "Authorization: Bearer $token" "$base/nodes?page_size=100" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
print(len(d["items"]), d["total"])')
echo "page: $listed (rows, total)"

health_out=$(load "$base/health")
list_out=$(load "$base/nodes?page_size=100" -H "Authorization: Bearer $token")

# Every node's status, as its agent's reports leave it.
sql -N "$bench_db" -e "SELECT id FROM nodes" | bench_node_statuses
live=$(curl -sf -H "Authorization: Bearer $token" "$base/nodes?page_size=100" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]["items"]
print(sum(1 for n in d if "system_status" in n), sum(1 for n in d if n["has_update"]))')
echo "page with statuses: $live (with a status, with an update)"
live_out=$(load "$base/nodes?page_size=100" -H "Authorization: Bearer $token")
health_rate=$(rate "$health_out")
list_rate=$(rate "$list_out")
live_rate=$(rate "$live_out")

echo
echo "wrk -t2 -c64 -d$duration, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'GET /health                %12.0f req/s   p99 %s\n' "$health_rate" "$(p99 "$health_out")"
printf 'GET /nodes                 %12.0f req/s   p99 %s   non-2xx %s\n' "$list_rate" "$(p99 "$list_out")" \
  "$(non2xx "$list_out")"
printf 'GET /nodes, live statuses  %12.0f req/s   p99 %s   non-2xx %s\n' "$live_rate" "$(p99 "$live_out")" \
  "$(non2xx "$live_out")"
echo "ratio /nodes / /health                $(ratio "$list_rate" "$health_rate") (goal >= 0.03)"
echo "ratio /nodes, live statuses / /health  $(ratio "$live_rate" "$health_rate")"
