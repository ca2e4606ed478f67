#!/usr/bin/env bash
# Usage resets of many subscriptions at once, as the database meets them:
# PARTIES subscriptions (default 30) of one plan, and
# tavok_usage_base_deadlocks running the writes of a reset for each of them
# at once, ROUNDS times (default 5), in the form built and in the forms
# before it (see usage_base_deadlocks.cpp). It prints the deadlocks of each.
# No server process runs.
#
# BENCH_DB names the bench's database (default tavok_bench_bases).
# TAVOK_BENCH_NO_BUILD=1 TAVOK_BUILD_DIR=DIR runs the programs already built
# in DIR.
#
#   bench/usage_base_deadlocks.sh        ROUNDS=20 bench/usage_base_deadlocks.sh
set -euo pipefail

parties=${PARTIES:-30}
rounds=${ROUNDS:-5}
bench_db=${BENCH_DB:-tavok_bench_bases}

source "$(dirname "$0")/lib/serve.sh"
bench_prepare
bench_build tavok_usage_base_deadlocks

sql "$bench_db" <<SQL
INSERT INTO users (sid, email, name, role, status, email_verified)
  VALUES ('usr_bases', 'bases@example.com', 'Bases', 'user', 'active', 1);
INSERT INTO plans (sid, name, slug, plan_type, status, limits, created_at, updated_at)
  VALUES ('plan_bases', 'Bases', 'bases', 'node', 'active', '{"traffic_limit": 1073741824}',
          UTC_TIMESTAMP(6), UTC_TIMESTAMP(6));
INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status, start_date,
                           end_date, current_period_start, current_period_end, created_at, updated_at)
  SELECT CONCAT('sub_b', LPAD(s.seq, 7, '0')), UUID(), CONCAT('BasesBenchLink', LPAD(s.seq, 7, '0')), u.id, 'user',
         u.id, p.id, 'active', UTC_TIMESTAMP(6) - INTERVAL 10 DAY, UTC_TIMESTAMP(6) + INTERVAL 20 DAY,
         UTC_TIMESTAMP(6) - INTERVAL 10 DAY, UTC_TIMESTAMP(6) + INTERVAL 20 DAY, UTC_TIMESTAMP(6), UTC_TIMESTAMP(6)
  FROM seq_1_to_$parties s, users u, plans p WHERE u.email = 'bases@example.com' AND p.slug = 'bases';
SQL

"$build_dir/bench/tavok_usage_base_deadlocks" "$work/config.yaml" "$rounds" "$parties"
