#!/usr/bin/env bash
# The administrator's forward rule list under load, against GET /health of
# the same server in the same run: `wrk -t2 -c64 -d10s --latency` on each.
#
#   GET /health         the HTTP layer alone
#   GET /forward-rules  1,000 system rules on 10 agents, one page of 20: the
#                       token check and its user read, the page with its
#                       count, then the agents of the page in one batch and
#                       the rule reports (none stored here)
#
#   bench/forward_rules_load.sh            DURATION=30s bench/forward_rules_load.sh
set -euo pipefail

bench_db=tavok_bench_forward_rules
source "$(dirname "$0")/lib/serve.sh"
bench_prepare
bench_serve

base="http://127.0.0.1:$port"
password="Bench-Secret-1"
# The first account is the administrator.
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"admin@example.com\",\"name\":\"Bench Admin\",\"password\":\"$password\"}" "$base/auth/register"
echo "UPDATE users SET role = 'admin' WHERE email = 'admin@example.com';" | sql "$bench_db"
token=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"admin@example.com\",\"password\":\"$password\"}" "$base/auth/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: access_token=\([^;]*\);.*/\1/p')
[ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }

# 10 agents, 100 rules on each.
{
  for a in $(seq 1 10); do
    echo "INSERT INTO forward_agents (sid, name, token_hash, public_address, status, created_at, updated_at)
      VALUES ('fa_bench$(printf %07d "$a")', 'Agent $a', SHA2('t$a', 256), 'relay$a.example', 'enabled',
      NOW(6), NOW(6));"
  done
  for i in $(seq 1 1000); do
    a=$((i % 10 + 1))
    echo "INSERT INTO forward_rules (sid, agent_id, name, listen_port, rule_type, target_address, target_port,
      protocol, status, created_at, updated_at)
      SELECT 'fr_bench$(printf %07d "$i")', id, 'Rule $i', $((20000 + i)), 'direct', '10.0.0.1', 443, 'tcp',
        'enabled', NOW(6), NOW(6) FROM forward_agents WHERE sid = 'fa_bench$(printf %07d "$a")';"
  done
} | sql "$bench_db"

listed=$(curl -sf -H "Authorization: Bearer $token" "$base/forward-rules" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
print(len(d["items"]), d["total"])')
echo "page: $listed (rows, total)"

health_out=$(load "$base/health")
list_out=$(load "$base/forward-rules" -H "Authorization: Bearer $token")
health_rate=$(rate "$health_out")
list_rate=$(rate "$list_out")

echo
echo "wrk -t2 -c64 -d$duration, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'GET /health         %12.0f req/s   p99 %s\n' "$health_rate" "$(p99 "$health_out")"
printf 'GET /forward-rules  %12.0f req/s   p99 %s   non-2xx %s\n' "$list_rate" "$(p99 "$list_out")" \
  "$(non2xx "$list_out")"
echo "ratio /forward-rules / /health  $(ratio "$list_rate" "$health_rate") (goal >= 0.03)"
