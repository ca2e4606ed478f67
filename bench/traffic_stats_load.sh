#!/usr/bin/env bash
# The traffic statistics at a year's scale, against GET /health of the same
# server in the same run, each loaded by `wrk -t2 -c8 -d10s --latency`:
#
#   every /admin/traffic-stats route, GET /subscriptions/:sid/traffic-stats
#   and GET /users/me/dashboard, over two 30-day ranges:
#     history  the 30 business days that end the day before yesterday:
#              daily rows (and their day totals) only
#     recent   the 30 business days that end today: the same plus the hour
#              buckets from the start of yesterday
#
# Data: 3,000 users holding 10,000 subscriptions over 500 nodes and 2,000
# forward rules, and a year of daily rows (about 3,000,000: each
# subscription has traffic on about 82 days in 100, on one node or, for one
# subscription in five, one forward rule), generated in SQL; one hour bucket
# per subscription in the current hour. The administrator owns subscription
# 1 (its statistics and the dashboard are read as theirs).
#
# Besides the load: how long the three statistics migrations take on this data
# (rolled back and applied again), EXPLAIN of every statement the routes ran
# (taken from the server's debug log), and the daily and monthly roll-ups
# over it (bench/usage_rollup_bench.cpp; yesterday gets about 65,000 hour
# buckets first). The lists and rankings keep their grouped reads until the
# statistics change: the load reads them kept; the first read after a
# change is timed apart.
#
#   bench/traffic_stats_load.sh     RUNS=3 DURATION=10s bench/traffic_stats_load.sh
set -euo pipefail
# "&" in a replacement is the text replaced (bash 5.2); the query strings
# below carry their own.
shopt -u patsub_replacement 2>/dev/null || true

bench_db=tavok_bench_traffic_stats
runs=${RUNS:-3}
connections=${CONNECTIONS:-8}
# The year of rows and its indexes stay in memory, as on a server sized for
# them.
export TAVOK_DB_BUFFER_POOL=${TAVOK_DB_BUFFER_POOL:-2G}
source "$(dirname "$0")/lib/serve.sh"
bench_build tavok_usage_rollup_bench
bench_prepare
bench_serve

base="http://127.0.0.1:$port"
password="Bench-Secret-1"
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"admin@example.com\",\"name\":\"Bench Admin\",\"password\":\"$password\"}" "$base/auth/register"
sql "$bench_db" -e "UPDATE users SET role = 'admin' WHERE email = 'admin@example.com'"
# A fresh access token (they outlive no more than a few runs); auth holds
# its header.
signin() {
  token=$(curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"email\":\"admin@example.com\",\"password\":\"$password\"}" "$base/auth/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: access_token=\([^;]*\);.*/\1/p')
  [ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }
  auth=(-H "Authorization: Bearer $token")
}
signin

echo "seeding (SQL)..."
seed_began=$(date +%s)
biz_today=$(TZ=Asia/Shanghai date +%F)
sql "$bench_db" <<SQL
CREATE TABLE bench_seq (n INT UNSIGNED PRIMARY KEY);
INSERT INTO bench_seq (n)
  SELECT a.d + 10 * b.d + 100 * c.d + 1000 * e.d FROM
  (SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5
   UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) a,
  (SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5
   UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) b,
  (SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5
   UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) c,
  (SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 UNION ALL SELECT 5
   UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL SELECT 9) e;
INSERT INTO plans (sid, name, slug, plan_type, status, limits, is_public, sort_order, metadata, created_at, updated_at)
  VALUES ('plan_bench0000001', 'Plan', 'plan', 'hybrid', 'active', '{}', TRUE, 1, '{}', NOW(6), NOW(6));
INSERT INTO users (sid, email, name, password_hash, status, role, email_verified, created_at, updated_at)
  SELECT CONCAT('usr_bench', LPAD(n, 7, '0')), CONCAT('user', n, '@example.com'), 'Bench User', '', 'active', 'user',
    TRUE, NOW(6), NOW(6) FROM bench_seq WHERE n < 3000;
-- Subscription n + 1 belongs to user n % 3000, the first to the administrator.
INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status, start_date,
    end_date, auto_renew, current_period_start, current_period_end, metadata, version, created_at, updated_at)
  SELECT CONCAT('sub_bench', LPAD(n, 7, '0')), UUID(), CONCAT('link', n), u.id, 'user', u.id, p.id, 'active',
    NOW(6) - INTERVAL 400 DAY, NOW(6) + INTERVAL 30 DAY, TRUE, NOW(6) - INTERVAL 10 DAY, NOW(6) + INTERVAL 20 DAY,
    '{}', 1, NOW(6), NOW(6)
  FROM bench_seq JOIN users u ON u.email = IF(n = 0, 'admin@example.com', CONCAT('user', n % 3000, '@example.com'))
  JOIN plans p ON p.slug = 'plan' WHERE n < 10000 ORDER BY n;
INSERT INTO nodes (sid, name, server_address, agent_port, protocol, status, token_hash, created_at, updated_at)
  SELECT CONCAT('node_bench', LPAD(n, 5, '0')), CONCAT('node ', n), CONCAT('n', n, '.example.com'), 443, 'trojan',
    'active', SHA2(CONCAT('node-token-', n), 256), NOW(3), NOW(3) FROM bench_seq WHERE n < 500 ORDER BY n;
INSERT INTO node_trojan_configs (node_id, transport_protocol, created_at, updated_at)
  SELECT id, 'tcp', NOW(3), NOW(3) FROM nodes;
INSERT INTO forward_agents (sid, name, token_hash, created_at, updated_at)
  VALUES ('fa_bench00001', 'agent', SHA2('agent-token', 256), NOW(6), NOW(6));
INSERT INTO forward_rules (sid, agent_id, name, listen_port, target_address, target_port, status, created_at,
    updated_at)
  SELECT CONCAT('fr_bench', LPAD(n, 5, '0')), a.id, CONCAT('rule ', n), 10000 + n, '203.0.113.1', 443, 'enabled',
    NOW(6), NOW(6) FROM bench_seq JOIN forward_agents a WHERE n < 2000 ORDER BY n;
-- Daily rows from 2 to 366 days ago (yesterday is the roll-up's), oldest
-- first, as the roll-ups append them.
SET unique_checks = 0;
INSERT INTO subscription_usage_stats (sid, subscription_id, resource_type, resource_id, upload, download, total,
    granularity, period, created_at, updated_at)
  SELECT CONCAT('usagestat_b', d.n, '_', s.id), s.id,
    IF(s.id % 5 = 0, 'forward_rule', 'node'),
    IF(s.id % 5 = 0, (s.id * 7 + d.n) % 2000 + 1, (s.id * 31 + d.n) % 500 + 1),
    1000 + (s.id * 7919 + d.n * 104729) % 1000000, 2000 + (s.id * 31 + d.n * 17) % 5000000,
    3000 + (s.id * 7919 + d.n * 104729) % 1000000 + (s.id * 31 + d.n * 17) % 5000000,
    'daily', DATE('$biz_today') - INTERVAL d.n DAY, NOW(6), NOW(6)
  FROM bench_seq d JOIN subscriptions s
  WHERE d.n BETWEEN 2 AND 366 AND (s.id * 7 + d.n * 13) % 100 < 82
  ORDER BY d.n DESC, s.id;
SET unique_checks = 1;
SQL
rows=$(sql "$bench_db" -N -e "SELECT COUNT(*) FROM subscription_usage_stats")
echo "seeded $rows daily rows in $(($(date +%s) - seed_began)) s"

# The statistics migrations over the year of rows: rolled back, then
# applied again (the runner prints each file's time).
migrate() { (cd "$root" && env -u ENV "$build_dir/tavok" migrate -c "$work/config.yaml" "$@"); }
migrate down -n 3 >/dev/null 2>&1
migrations=$(migrate up 2>&1 | grep ' OK ' || true)

# One hour bucket per subscription in the current business hour.
redis_port=$(cat "$svc_dir/redis.port")
hour=$(TZ=Asia/Shanghai date +%Y%m%d%H)
ids=$(sql "$bench_db" -N -e "SELECT id FROM subscriptions")
for id in $ids; do
  key="sub_hourly:$hour:$id:node:$((id % 500 + 1))"
  printf 'HSET %s upload 10 download 20\nSADD sub_hourly:active:%s %s\nEXPIRE %s 7200\n' "$key" "$hour" "$key" "$key"
done | redis-cli -p "$redis_port" >/dev/null

biz_date() { TZ=Asia/Shanghai date -d "$1" +%F; }
history="from=$(biz_date '31 days ago')&to=$(biz_date '2 days ago')"
recent="from=$(biz_date '29 days ago')&to=$(biz_date today)"
rfc_from=$(date -u -d '29 days ago' +%Y-%m-%dT%H:%M:%SZ)
rfc_to=$(date -u +%Y-%m-%dT%H:%M:%SZ)
routes=(
  "overview /admin/traffic-stats/overview?RANGE"
  "users /admin/traffic-stats/users?RANGE"
  "subscriptions /admin/traffic-stats/subscriptions?RANGE"
  "nodes /admin/traffic-stats/nodes?RANGE"
  "ranking-users /admin/traffic-stats/ranking/users?RANGE"
  "ranking-subs /admin/traffic-stats/ranking/subscriptions?RANGE"
  "trend-day /admin/traffic-stats/trend?RANGE&granularity=day"
  "trend-month /admin/traffic-stats/trend?RANGE&granularity=month"
)
# Every route answers 200 before it is loaded.
for r in "${routes[@]}"; do
  for range in "$history" "$recent"; do
    path=${r#* }
    curl -sf -o /dev/null "${auth[@]}" "$base${path/RANGE/$range}" || { echo "failed: ${path/RANGE/$range}" >&2; exit 1; }
  done
done
sub_stats="/subscriptions/sub_bench0000000/traffic-stats?from=$rfc_from&to=$rfc_to"
curl -sf -o /dev/null "${auth[@]}" "$base$sub_stats"
curl -sf -o /dev/null "${auth[@]}" "$base/users/me/dashboard"

wrk8() {
  local url=$1
  shift
  wrk -t2 -c"$connections" -d2s "$@" "$url" >/dev/null
  wrk -t2 -c"$connections" -d"$duration" --latency "$@" "$url"
}

results=$work/results.txt
: >"$results"
for run in $(seq 1 "$runs"); do
  signin
  out=$(wrk8 "$base/health")
  health=$(rate "$out")
  printf '%s %s %s %s %s\n' "$run" health "$health" "$(p99 "$out")" 0 >>"$results"
  for r in "${routes[@]}"; do
    name=${r%% *}
    path=${r#* }
    for label in history recent; do
      range=$history
      [ "$label" = recent ] && range=$recent
      out=$(wrk8 "$base${path/RANGE/$range}" "${auth[@]}")
      printf '%s %s %s %s %s\n' "$run" "$name/$label" "$(rate "$out")" "$(p99 "$out")" "$(non2xx "$out")" >>"$results"
    done
  done
  out=$(wrk8 "$base$sub_stats" "${auth[@]}")
  printf '%s %s %s %s %s\n' "$run" subscription-stats "$(rate "$out")" "$(p99 "$out")" "$(non2xx "$out")" >>"$results"
  out=$(wrk8 "$base/users/me/dashboard" "${auth[@]}")
  printf '%s %s %s %s %s\n' "$run" dashboard "$(rate "$out")" "$(p99 "$out")" "$(non2xx "$out")" >>"$results"
done

echo
echo "wrk -t2 -c$connections -d$duration, $(nproc) cores, $rows daily rows, $runs runs"
echo "route                     req/s per run (ratio to /health)                   p99 per run            non-2xx"
python3 - "$results" <<'PY'
import sys
from collections import OrderedDict
runs = OrderedDict()
health = {}
for line in open(sys.argv[1]):
    run, name, rate, p99, bad = line.split()
    rate = float(rate)
    if name == "health":
        health[run] = rate
    runs.setdefault(name, []).append((run, rate, p99, int(bad)))
for name, rows in runs.items():
    rates = " ".join("%8.0f" % r for _, r, _, _ in rows)
    ratios = [r / health[run] for run, r, _, _ in rows]
    spread = "%.4f-%.4f" % (min(ratios), max(ratios))
    p99s = " ".join("%7s" % p for _, _, p, _ in rows)
    print("%-24s %s  (%s)  %s  %d" % (name, rates, spread, p99s, sum(b for *_, b in rows)))
PY

echo
echo "migrations over the year of rows (rolled back and applied again):"
echo "$migrations"

# EXPLAIN of what the routes ran: the server again at debug level, one pass
# over every route, the statements on the statistics tables from its log
# with their placeholders filled in.
kill "$pid" && wait "$pid" 2>/dev/null || true
sed -i 's/level: "info"/level: "debug"/' "$work/config.yaml"
: >"$work/tavok.log"
bench_serve
signin
for r in "${routes[@]}"; do
  path=${r#* }
  for range in "$history" "$recent"; do curl -sf -o /dev/null "${auth[@]}" "$base${path/RANGE/$range}"; done
done
curl -sf -o /dev/null "${auth[@]}" "$base$sub_stats"
curl -sf -o /dev/null "${auth[@]}" "$base/users/me/dashboard"
echo
echo "EXPLAIN of each statement on the statistics tables (table: type key rows):"
python3 - "$work/tavok.log" "$(biz_date '31 days ago')" "$(biz_date '2 days ago')" <<'PY' |
import json, re, sys
seen = set()
for line in open(sys.argv[1]):
    try:
        rec = json.loads(line)
    except ValueError:
        continue
    if rec.get("msg") != "database query":
        continue
    q = rec.get("details", "")
    if not q.startswith("SELECT") or not any(
            t in q for t in ("subscription_usage_stats", "usage_daily_totals", "usage_stats_generation")):
        continue
    q = re.sub(r":period_from\b", "'%s'" % sys.argv[2], q)
    q = re.sub(r":period_to\b", "'%s'" % sys.argv[3], q)
    q = re.sub(r":resource_type\b", "'node'", q)
    q = re.sub(r":granularity\b", "'daily'", q)
    if q not in seen:
        seen.add(q)
        print(q.replace("\n", " "))
PY
  while IFS= read -r q; do
    echo "$q" | cut -c1-160
    sql "$bench_db" -N -e "EXPLAIN $q" | awk -F'\t' '{printf "    %s: %s %s rows=%s %s\n", $3, $4, $6, $9, $10}'
  done

# The grouped reads keep their results until the statistics change: the
# first read after a change (a roll-up, a deletion) reads the rows again.
echo
echo "first read after a change of the statistics (seconds, three times each):"
for r in "users /admin/traffic-stats/users?RANGE" "subscriptions /admin/traffic-stats/subscriptions?RANGE"; do
  path=${r#* }
  for label in history recent; do
    range=$history
    [ "$label" = recent ] && range=$recent
    times=""
    for _ in 1 2 3; do
      sql "$bench_db" -e "UPDATE usage_stats_generation SET generation = generation + 1 WHERE id = 1"
      times="$times $(curl -sf -o /dev/null -w '%{time_total}' "${auth[@]}" "$base${path/RANGE/$range}")"
    done
    printf '  %-24s%s\n' "${r%% *}/$label" "$times"
  done
done

# The roll-ups: yesterday's hour buckets (each subscription with traffic
# yesterday, in 8 of its hours), then the daily and the monthly roll-up.
echo
echo "roll-ups:"
day=$(TZ=Asia/Shanghai date -d yesterday +%Y%m%d)
for id in $ids; do
  [ $(((id * 7 + 13) % 100)) -lt 82 ] || continue
  type=node res=$((id * 31 % 500 + 1))
  if [ $((id % 5)) -eq 0 ]; then type=forward_rule res=$((id * 7 % 2000 + 1)); fi
  for ((h = id % 3; h < 24; h += 3)); do
    printf -v hour "%s%02d" "$day" "$h"
    key="sub_hourly:$hour:$id:$type:$res"
    printf 'HSET %s upload %d download %d\nSADD sub_hourly:active:%s %s\nEXPIRE %s 7200\n' \
      "$key" $((id % 1000 + 1)) $((h + 1)) "$hour" "$key" "$key"
  done
done | redis-cli -p "$redis_port" >/dev/null
"$build_dir/bench/tavok_usage_rollup_bench" "$work/config.yaml"
