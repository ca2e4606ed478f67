#!/usr/bin/env bash
# A user's subscription list under load, against GET /health of the same
# server in the same run: `wrk -t2 -c64 -d10s --latency` on each.
#
#   GET /health         the HTTP layer alone
#   GET /subscriptions  a signed-in user with 20 subscriptions on 5 plans,
#                       one page of 20: the token check and its user read,
#                       the page with its count, then the plans of the page
#                       in one batch and the owner in one batch, whatever
#                       the number of rows
#
# Other users' subscriptions fill the table so the user filter has work.
#
#   bench/subscriptions_load.sh            DURATION=30s bench/subscriptions_load.sh
set -euo pipefail

bench_db=tavok_bench_subscriptions
source "$(dirname "$0")/lib/serve.sh"
bench_prepare
bench_serve

base="http://127.0.0.1:$port"
password="Bench-Secret-1"
for email in bench@example.com filler@example.com; do
  curl -sf -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"email\":\"$email\",\"name\":\"Bench User\",\"password\":\"$password\"}" "$base/auth/register"
done
token=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"bench@example.com\",\"password\":\"$password\"}" "$base/auth/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: access_token=\([^;]*\);.*/\1/p')
[ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }

# 5 plans; 20 subscriptions of the user and 200 of another user.
{
  for i in $(seq 1 5); do
    echo "INSERT INTO plans (sid, name, slug, plan_type, status, limits, is_public, sort_order, metadata, created_at,
      updated_at) VALUES ('plan_bench$(printf %07d "$i")', 'Plan $i', 'plan-$i', 'node', 'active',
      '{\"traffic_limit\": 107374182400, \"device_limit\": 3}', TRUE, $i, '{}', NOW(6), NOW(6));"
  done
  for i in $(seq 1 220); do
    owner=$([ "$i" -le 20 ] && echo bench@example.com || echo filler@example.com)
    n=$(printf %08d "$i")
    echo "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status,
      start_date, end_date, auto_renew, current_period_start, current_period_end, metadata, version, created_at,
      updated_at)
      SELECT 'sub_bench$n', UUID(), 'link$n', u.id, 'user', u.id, p.id, 'active', NOW(6),
        NOW(6) + INTERVAL 30 DAY, TRUE, NOW(6), NOW(6) + INTERVAL 30 DAY, '{}', 1, NOW(6), NOW(6)
      FROM users u, plans p WHERE u.email = '$owner' AND p.slug = 'plan-$((i % 5 + 1))';"
  done
} | sql "$bench_db"

listed=$(curl -sf -H "Authorization: Bearer $token" "$base/subscriptions" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
print(len(d["items"]), d["total"], len({s["plan"]["id"] for s in d["items"]}))')
echo "page: $listed (rows, total, plans)"

health_out=$(load "$base/health")
list_out=$(load "$base/subscriptions" -H "Authorization: Bearer $token")
health_rate=$(rate "$health_out")
list_rate=$(rate "$list_out")

echo
echo "wrk -t2 -c64 -d$duration, $(nproc) cores"
printf 'GET /health         %12.0f req/s   p99 %s\n' "$health_rate" "$(p99 "$health_out")"
printf 'GET /subscriptions  %12.0f req/s   p99 %s   non-2xx %s\n' "$list_rate" "$(p99 "$list_out")" \
  "$(non2xx "$list_out")"
echo "ratio /subscriptions / /health  $(ratio "$list_rate" "$health_rate")"
