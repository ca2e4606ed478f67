#!/usr/bin/env bash
# The administrator's traffic statistics under load, against GET /health of
# the same server in the same run: `wrk -t2 -c64 -d10s --latency` on each.
#
#   GET /health                               the HTTP layer alone
#   GET /admin/traffic-stats/overview         30 days: the platform sum of the
#                                             daily rows, the hour buckets of
#                                             the last day, four counts
#   GET /admin/traffic-stats/ranking/users    30 days: every subscription's
#                                             sum of daily rows (exact, no cap),
#                                             the buckets, the subscriptions
#                                             in one batch, the top 10 owners
#
# 10,000 subscriptions of 1,000 users, each with 30 days of daily rows on
# one node (300,000 rows), and one hour bucket each in Redis.
#
#   bench/traffic_stats_load.sh            DURATION=30s bench/traffic_stats_load.sh
set -euo pipefail

bench_db=tavok_bench_traffic_stats
source "$(dirname "$0")/lib/serve.sh"
bench_prepare
bench_serve

base="http://127.0.0.1:$port"
password="Bench-Secret-1"
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"admin@example.com\",\"name\":\"Bench Admin\",\"password\":\"$password\"}" "$base/auth/register"
sql "$bench_db" -e "UPDATE users SET role = 'admin' WHERE email = 'admin@example.com'"
token=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"admin@example.com\",\"password\":\"$password\"}" "$base/auth/login" |
  sed -n 's/^[Ss]et-[Cc]ookie: access_token=\([^;]*\);.*/\1/p')
[ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }

# Numbers 0..9999 from a digits table (no recursion limits to meet).
numbers="(SELECT a.d + 10 * b.d + 100 * c.d + 1000 * e.d AS n FROM
  (SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5
   UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) a,
  (SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5
   UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) b,
  (SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5
   UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) c,
  (SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5
   UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) e)"
sql "$bench_db" <<SQL
INSERT INTO plans (sid, name, slug, plan_type, status, limits, is_public, sort_order, metadata, created_at, updated_at)
  VALUES ('plan_bench0000001', 'Plan', 'plan', 'node', 'active', '{}', TRUE, 1, '{}', NOW(6), NOW(6));
INSERT INTO users (sid, email, name, password_hash, status, role, email_verified, created_at, updated_at)
  SELECT CONCAT('usr_bench', LPAD(n, 7, '0')), CONCAT('user', n, '@example.com'), 'Bench User', '', 'active', 'user',
    TRUE, NOW(6), NOW(6) FROM $numbers nums WHERE n < 1000;
INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status, start_date,
    end_date, auto_renew, current_period_start, current_period_end, metadata, version, created_at, updated_at)
  SELECT CONCAT('sub_bench', LPAD(n, 7, '0')), UUID(), CONCAT('link', n), u.id, 'user', u.id, p.id, 'active',
    NOW(6), NOW(6) + INTERVAL 30 DAY, TRUE, NOW(6), NOW(6) + INTERVAL 30 DAY, '{}', 1, NOW(6), NOW(6)
  FROM $numbers nums JOIN users u ON u.email = CONCAT('user', n % 1000, '@example.com') JOIN plans p ON p.slug = 'plan';
INSERT INTO subscription_usage_stats (sid, subscription_id, resource_type, resource_id, upload, download, total,
    granularity, period, created_at, updated_at)
  SELECT CONCAT('usagestat_', s.id, '_', d.n), s.id, 'node', 1, 1000 + s.id, 2000 + d.n, 3000 + s.id + d.n, 'daily',
    CURDATE() - INTERVAL (2 + d.n) DAY, NOW(6), NOW(6)
  FROM subscriptions s JOIN $numbers d ON d.n < 30;
SQL
rows=$(sql "$bench_db" -N -e "SELECT COUNT(*) FROM subscription_usage_stats")

# One hour bucket per subscription, in the current business hour.
redis_port=$(cat "$svc_dir/redis.port")
hour=$(TZ=Asia/Shanghai date +%Y%m%d%H)
ids=$(sql "$bench_db" -N -e "SELECT id FROM subscriptions")
for id in $ids; do
  key="sub_hourly:$hour:$id:node:1"
  printf 'HSET %s upload 10 download 20\nSADD sub_hourly:active:%s %s\nEXPIRE %s 3600\n' "$key" "$hour" "$key" "$key"
done | redis-cli -p "$redis_port" >/dev/null

from=$(date -d '30 days ago' +%F)
to=$(date +%F)
auth=(-H "Authorization: Bearer $token")
curl -sf "${auth[@]}" "$base/admin/traffic-stats/overview?from=$from&to=$to" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
print("overview:", d["total_traffic"], "bytes,", d["active_subscriptions"], "subscriptions")'
curl -sf "${auth[@]}" "$base/admin/traffic-stats/ranking/users?from=$from&to=$to" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]["items"]
print("ranking:", len(d), "users, first", d[0]["total"] if d else None)'

health_out=$(load "$base/health")
overview_out=$(load "$base/admin/traffic-stats/overview?from=$from&to=$to" "${auth[@]}")
ranking_out=$(load "$base/admin/traffic-stats/ranking/users?from=$from&to=$to" "${auth[@]}")
health_rate=$(rate "$health_out")
overview_rate=$(rate "$overview_out")
ranking_rate=$(rate "$ranking_out")

echo
echo "wrk -t2 -c64 -d$duration, $(nproc) cores, $rows daily rows"
printf 'GET /health                             %10.0f req/s   p99 %s\n' "$health_rate" "$(p99 "$health_out")"
printf 'GET /admin/traffic-stats/overview       %10.0f req/s   p99 %s   non-2xx %s\n' "$overview_rate" \
  "$(p99 "$overview_out")" "$(non2xx "$overview_out")"
printf 'GET /admin/traffic-stats/ranking/users  %10.0f req/s   p99 %s   non-2xx %s\n' "$ranking_rate" \
  "$(p99 "$ranking_out")" "$(non2xx "$ranking_out")"
echo "ratio overview / health  $(ratio "$overview_rate" "$health_rate")"
echo "ratio ranking / health   $(ratio "$ranking_rate" "$health_rate")"
