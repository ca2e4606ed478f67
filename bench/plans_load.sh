#!/usr/bin/env bash
# The public plan catalogue under load, against GET /health of the same
# server in the same run: `wrk -t2 -c64 -d10s --latency` on each.
#
#   GET /health        the HTTP layer alone
#   GET /plans/public  10 public plans with 6 active prices each: two indexed
#                      queries (the plans, then every price in one batch),
#                      whatever the number of plans
#
# tavok runs as `tavok server` does in production (MariaDB and Redis from
# the local services, a database of its own with the shipped migrations).
#
#   bench/plans_load.sh            DURATION=30s bench/plans_load.sh
set -euo pipefail

bench_db=tavok_bench_plans
source "$(dirname "$0")/lib/serve.sh"
bench_prepare

# The catalogue: 10 public plans, 6 prices each, and as many private and
# retired plans the query must pass over.
{
  for i in $(seq 1 30); do
    public=$([ "$i" -le 20 ] && echo TRUE || echo FALSE)
    status=$([ "$i" -le 10 ] || [ "$i" -gt 20 ] && echo active || echo inactive)
    echo "INSERT INTO plans (sid, name, slug, plan_type, status, limits, is_public, sort_order, metadata, created_at,
      updated_at) VALUES ('plan_bench$(printf %07d "$i")', 'Plan $i', 'plan-$i', 'node', '$status',
      '{\"traffic_limit\": 107374182400, \"device_limit\": 3}', $public, $i, '{}', NOW(6), NOW(6));"
    for cycle in weekly monthly quarterly semi_annual yearly lifetime; do
      echo "INSERT INTO plan_pricings (sid, plan_id, billing_cycle, price, currency, is_active)
        SELECT 'price_$i$cycle', id, '$cycle', 990, 'USD', TRUE FROM plans WHERE slug = 'plan-$i';"
    done
  done
} | sql "$bench_db"

bench_serve

plans=$(curl -sf "http://127.0.0.1:$port/plans/public" | python3 -c 'import json,sys
d = json.load(sys.stdin)["data"]
print(len(d), sum(len(p["pricings"] or []) for p in d))')
echo "catalogue: $plans (plans, prices)"

health_out=$(load "http://127.0.0.1:$port/health")
plans_out=$(load "http://127.0.0.1:$port/plans/public")
health_rate=$(rate "$health_out")
plans_rate=$(rate "$plans_out")

echo
echo "wrk -t2 -c64 -d$duration, $(nproc) cores"
printf 'GET /health        %12.0f req/s   p99 %s\n' "$health_rate" "$(p99 "$health_out")"
printf 'GET /plans/public  %12.0f req/s   p99 %s   non-2xx %s\n' "$plans_rate" "$(p99 "$plans_out")" \
  "$(non2xx "$plans_out")"
echo "ratio /plans/public / /health  $(ratio "$plans_rate" "$health_rate")"
