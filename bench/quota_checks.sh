#!/usr/bin/env bash
# The traffic paths' quota check at a production's shape: SUBS
# subscriptions (default 20,000) of a node plan on NODES nodes (default
# 500), each on three of them, whose periods began ten days ago, with what
# that leaves behind: their daily rows of the ten days before today (one
# per node and day, yesterday's included), 47 hours of hour buckets (each
# subscription on each of its nodes every hour, written straight into
# Redis in the buckets' layout, so the first check of a day builds its day
# sums, as after an upgrade) and node traffic staged on every pair and not
# yet moved.
#
# tavok_quota_reads_bench then runs the check's reads (the cached quota,
# the period's use) against it, after warm-up passes over every
# subscription: first as reports every 10 s would ask for them (SUBS / 10
# checks a second for RUN seconds, default 30), then as fast as two threads
# go (10 s). It prints, for each, the checks a second, Redis's CPU time and
# commands per check and the database's SELECTs and rows read per check.
# No server process runs: what the figures count is the checks alone.
#
# BENCH_DB names the bench's database (default tavok_bench_quota).
# TAVOK_BENCH_NO_BUILD=1 TAVOK_BUILD_DIR=DIR runs the tavok and the
# tavok_quota_reads_bench already built in DIR (another build's, to compare).
#
#   bench/quota_checks.sh        SUBS=2000 NODES=50 bench/quota_checks.sh
set -euo pipefail

subs=${SUBS:-20000}
nodes=${NODES:-500}
run=${RUN:-30}
bench_db=${BENCH_DB:-tavok_bench_quota}

source "$(dirname "$0")/lib/serve.sh"
bench_prepare
bench_build tavok_quota_reads_bench
redis_port=$(cat "$svc_dir/redis.port")
rcli() { redis-cli -p "$redis_port" "$@"; }
rcli FLUSHDB >/dev/null

# The subscriptions and their daily rows. Dates of the rows are business
# days (the configuration's zone, Asia/Shanghai by default).
tz=$(awk '/^ *timezone:/ {gsub(/"/, "", $2); print $2}' "$work/config.yaml")
tz=${tz:-Asia/Shanghai}
today=$(TZ=$tz date +%F)
sql "$bench_db" <<SQL
INSERT INTO users (sid, email, name, role, status, email_verified)
  VALUES ('usr_quota', 'quota@example.com', 'Quota', 'user', 'active', 1);
INSERT INTO plans (sid, name, slug, plan_type, status, limits, created_at, updated_at)
  VALUES ('plan_quota', 'Quota', 'quota', 'node', 'active', '{"traffic_limit": 1125899906842624}',
          UTC_TIMESTAMP(6), UTC_TIMESTAMP(6));
INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status, start_date,
                           end_date, current_period_start, current_period_end, created_at, updated_at)
  SELECT CONCAT('sub_q', LPAD(s.seq, 7, '0')), UUID(), CONCAT('QuotaBenchLink', LPAD(s.seq, 7, '0')), u.id, 'user',
         u.id, p.id, 'active', UTC_TIMESTAMP(6) - INTERVAL 10 DAY, UTC_TIMESTAMP(6) + INTERVAL 20 DAY,
         UTC_TIMESTAMP(6) - INTERVAL 10 DAY, UTC_TIMESTAMP(6) + INTERVAL 20 DAY, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6)
  FROM seq_1_to_$subs s, users u, plans p WHERE u.email = 'quota@example.com' AND p.slug = 'quota';
INSERT INTO subscription_usage_stats (sid, subscription_id, resource_type, resource_id, upload, download, total,
                                      granularity, period, created_at, updated_at)
  SELECT CONCAT('us_q', s.id, '_', n.seq, '_', d.seq), s.id, 'node', MOD(s.id - 1 + n.seq, $nodes) + 1,
         1000000 * d.seq, 9000000 * d.seq, 10000000 * d.seq, 'daily', DATE('$today') - INTERVAL d.seq DAY,
         UTC_TIMESTAMP(6), UTC_TIMESTAMP(6)
  FROM subscriptions s, seq_0_to_2 n, seq_1_to_10 d;
SQL
first=$(sql -N "$bench_db" -e "SELECT MIN(id) FROM subscriptions")

# 47 hours of buckets, one script an hour: per subscription a bucket on
# each of its nodes, in the hour's set, as the flush writes them.
buckets='
local hour, first, count, nodes, ttl = ARGV[1], tonumber(ARGV[2]), tonumber(ARGV[3]), tonumber(ARGV[4]), ARGV[5]
local set = "sub_hourly:active:" .. hour
for s = first, first + count - 1 do
  for n = 0, 2 do
    local key = "sub_hourly:" .. hour .. ":" .. s .. ":node:" .. ((s - 1 + n) % nodes + 1)
    redis.call("HSET", key, "upload", 1000 + s % 97, "download", 9000 + s % 89)
    redis.call("EXPIRE", key, ttl)
    redis.call("SADD", set, key)
  end
end
redis.call("EXPIRE", set, ttl)
return count'
for h in $(seq 46 -1 0); do
  hour=$(TZ=$tz date -d "-$h hours" +%Y%m%d%H)
  rcli EVAL "$buckets" 0 "$hour" "$first" "$subs" "$nodes" 176400 >/dev/null
done
# Node traffic staged on every pair since its last move.
staged='
local first, count, nodes = tonumber(ARGV[1]), tonumber(ARGV[2]), tonumber(ARGV[3])
for s = first, first + count - 1 do
  local index = "sub_traffic_index:" .. s
  for n = 0, 2 do
    local key = "sub_traffic:" .. ((s - 1 + n) % nodes + 1) .. ":" .. s
    redis.call("HSET", key, "upload", 50000, "download", 400000, "last_flushed_upload", 20000,
               "last_flushed_download", 100000)
    redis.call("EXPIRE", key, 86400)
    redis.call("SADD", "sub_traffic:active", key)
    redis.call("SADD", index, key)
  end
  redis.call("SADD", index, "whole")  -- listing every pair, as a restore leaves it
  redis.call("EXPIRE", index, 86400)
end
redis.call("SADD", "sub_traffic:active", "whole")  -- and the active set, as a flush leaves it
return count'
rcli EVAL "$staged" 0 "$first" "$subs" "$nodes" >/dev/null
echo "prepared: $subs subscriptions on $nodes nodes, $(sql -N "$bench_db" -e \
  "SELECT COUNT(*) FROM subscription_usage_stats") daily rows, $(rcli DBSIZE) Redis keys," \
  "$(rcli INFO memory | awk -F: '/^used_memory_human/ {print $2}' | tr -d '\r') of Redis memory"

# The first checks of a day build its sums from its buckets (seconds of
# Redis's time; checks that wait past the client's time-out fail), and the
# first check of each subscription fills its cached quota: once over, unmeasured.
"$build_dir/bench/tavok_quota_reads_bench" "$work/config.yaml" 1 0 2 >/dev/null
echo
echo "as reports every 10 s ask ($((subs / 10)) checks a second, ${run} s):"
"$build_dir/bench/tavok_quota_reads_bench" "$work/config.yaml" "$run" "$((subs / 10))" 2
echo
echo "as fast as two threads go (10 s):"
"$build_dir/bench/tavok_quota_reads_bench" "$work/config.yaml" 10 0 2
echo
echo "after the checks: $(rcli DBSIZE) Redis keys, $(rcli INFO memory | awk -F: '/^used_memory_human/ {print $2}' |
  tr -d '\r') of Redis memory"
