#!/usr/bin/env bash
# The rate limiter under a flood of client addresses, on a subscriber's
# link (GET /s/:token, six nodes, its answer held in memory), with the
# server trusting loopback as its proxy and wrk sending each request's
# client in X-Forwarded-For. Each wrk thread seeds its own generator (from
# the clock and its number), so no two draw the same addresses.
#
# 1. Memory (FLOOD_RUNS runs, each on a fresh server): `wrk -c64` at full
#    speed for FLOOD (60s), a fully random IPv6 address per request, so
#    nearly every request is a client never seen before. VmRSS is read
#    before (after start-up, a few requests and the /health run), every
#    0.2 s during the flood (the peak), right after it, and SETTLE (130)
#    seconds later, when every window of the flood has ended and been
#    cleaned up.
# 2. Tails (PACED_RUNS pairs, each run on a fresh server): about RATE
#    (6,000) requests a second over 64 connections for PACED (20s), wrk
#    pausing each connection between requests, from a fixed pool of POOL
#    (10,000) IPv6 clients in /64s of their own (each well under its 100 a
#    minute), and from fully random IPv6 addresses, the two in turns (pool
#    first in odd runs, random first in even ones, so that a load that
#    rises over a run hurts neither more); GET /health paced the same way
#    before them. p99 of each and the ratio random / pool.
#
# GET /health at full speed (10 s, on the same server just before) is the
# baseline of each flood's rate. The machine's load average is printed
# with each run: other work on it moves the figures. PARTS=flood or
# PARTS=paced runs one part; with TAVOK_BENCH_NO_BUILD=1 and
# TAVOK_BUILD_DIR the script measures a build made elsewhere (another
# commit's).
#
#   bench/rate_limiter_flood.sh        FLOOD_RUNS=1 PARTS=flood bench/rate_limiter_flood.sh
#   PARTS=paced PACED_RUNS=6 PACED=30s bench/rate_limiter_flood.sh
set -euo pipefail

cores=$(nproc)
export WRK_THREADS=${WRK_THREADS:-$((cores / 2 > 2 ? cores / 2 : 2))}
parts=${PARTS:-flood paced}
flood=${FLOOD:-60s}
settle=${SETTLE:-130}
flood_runs=${FLOOD_RUNS:-2}
paced=${PACED:-20s}
paced_runs=${PACED_RUNS:-3}
rate_goal=${RATE:-6000}
pool=${POOL:-10000}

bench_db=tavok_bench_rate_flood
source "$(dirname "$0")/lib/serve.sh"
bench_prepare
sed -i 's/^server:$/server:\n  trusted_proxies: ["127.0.0.1"]/' "$work/config.yaml"
# The request log of every request would be the load's largest cost.
sed -i 's/^  level: "info"$/  level: "error"/' "$work/config.yaml"

token="BenchFloodToken0123456789abcdefghijklmnopqrstu"
{
  echo "INSERT INTO users (sid, email, name, role, status, email_verified) VALUES
    ('usr_flood', 'flood@example.com', 'Flood', 'user', 'active', 1);"
  echo "INSERT INTO plans (sid, name, slug, plan_type, status, limits, created_at, updated_at) VALUES
    ('plan_flood', 'Flood', 'flood', 'node', 'active', '{\"traffic_limit\": 107374182400}', NOW(6), NOW(6));"
  echo "INSERT INTO resource_groups (sid, name, plan_id, status, created_at, updated_at)
    SELECT 'rg_flood', 'Flood', id, 'active', NOW(6), NOW(6) FROM plans WHERE slug = 'flood';"
  for i in $(seq 1 6); do
    echo "INSERT INTO nodes (sid, name, server_address, agent_port, subscription_port, protocol, status, group_ids,
      sort_order, token_hash, created_at, updated_at)
      SELECT 'node_flood$i', 'Node $i', 'n$i.example.com', 9000, $((10000 + i)), 'trojan', 'active',
        CONCAT('[', id, ']'), $i, SHA2('token-$i', 256), NOW(3), NOW(3)
      FROM resource_groups WHERE sid = 'rg_flood';"
    echo "INSERT INTO node_trojan_configs (node_id, transport_protocol, host, path, sni, created_at, updated_at)
      VALUES (LAST_INSERT_ID(), 'ws', 'cdn$i.example.com', '/ws', 'n$i.example.com', NOW(3), NOW(3));"
  done
  echo "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status,
    start_date, end_date, current_period_start, current_period_end, created_at, updated_at)
    SELECT 'sub_flood', UUID(), '$token', u.id, 'user', u.id, p.id, 'active', NOW(6) - INTERVAL 1 DAY,
      NOW(6) + INTERVAL 30 DAY, NOW(6), NOW(6) + INTERVAL 30 DAY, NOW(6), NOW(6)
    FROM users u, plans p WHERE u.email = 'flood@example.com' AND p.slug = 'flood';"
} | sql "$bench_db"

bench_wrk_seed >"$work/seed.lua"
# A fully random IPv6 client per request.
{ cat "$work/seed.lua"; cat <<'LUA'; } >"$work/random.lua"
request = function()
  local r = math.random
  local ip = string.format("%x:%x:%x:%x:%x:%x:%x:%x", r(0x2000, 0x3fff), r(0, 65535), r(0, 65535), r(0, 65535),
    r(0, 65535), r(0, 65535), r(0, 65535), r(0, 65535))
  return wrk.format(nil, nil, {["X-Forwarded-For"] = ip})
end
LUA
# One of a fixed pool of clients per request, each in a /64 of its own.
{ cat "$work/seed.lua"; cat <<LUA; } >"$work/pool.lua"
request = function()
  local i = math.random(1, $pool)
  return wrk.format(nil, nil, {["X-Forwarded-For"] = string.format("2001:db8:%x:%x::1", math.floor(i / 65536), i % 65536)})
end
LUA
# The pause between a connection's requests, so that 64 connections ask
# about RATE a second (less the time each answer takes).
pause_ms=$(awk -v r="$rate_goal" 'BEGIN {printf "%.2f", 64 * 1000 / r}')
for f in random pool; do
  { cat "$work/$f.lua"; echo "delay = function() return $pause_ms end"; } >"$work/$f-paced.lua"
done
{ cat "$work/seed.lua"; echo "delay = function() return $pause_ms end"; } >"$work/health-paced.lua"

base="http://127.0.0.1:$port"
rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
load_avg() { cut -d' ' -f1-3 /proc/loadavg; }
restart() {
  if [ -n "$pid" ]; then
    kill "$pid"
    wait "$pid" 2>/dev/null || true
    pid=""
  fi
  bench_serve
  for _ in 1 2 3; do curl -sf -o /dev/null "$base/s/$token"; done
  curl -sf -o /dev/null "$base/health"
}
# wrk once (no warm-up: the warm-up would be part of the flood), its report.
wrk_run() {
  local length=$1 url=$2
  shift 2
  wrk -t"$WRK_THREADS" -c64 -d"$length" --latency "$@" "$url" 2>/dev/null
}
# wrk's latency ("512.00us", "1.23ms", "1.02s") in ms.
ms() {
  awk -v v="$1" 'BEGIN {u = v; sub(/[a-z]+$/, "", u); if (v ~ /us$/) u /= 1000; else if (v ~ /[0-9]s$/) u *= 1000; print u}'
}
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

echo "$cores cores, wrk -t$WRK_THREADS -c64; load average at start: $(load_avg)"

if [[ " $parts " == *" flood "* ]]; then
  printf '%-4s %9s %9s %9s %9s %9s %9s %11s %11s %8s %8s  %s\n' run req/s "p99" /health before peak after \
    "after+${settle}s" peak-before non-2xx ratio "load average"
  for run in $(seq 1 "$flood_runs"); do
    restart
    health=$(wrk_run 10s "$base/health")
    before=$(rss_kib)
    (while kill -0 "$pid" 2>/dev/null; do rss_kib; sleep 0.2; done) >"$work/rss.samples" 2>/dev/null &
    sampler=$!
    out=$(wrk_run "$flood" "$base/s/$token" -s "$work/random.lua")
    after=$(rss_kib)
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
    peak=$(sort -n "$work/rss.samples" | tail -1)
    load=$(load_avg)
    sleep "$settle"
    later=$(rss_kib)
    printf '%-4s %9.0f %9s %9.0f %7s M %7s M %7s M %9s M %9s M %8s %8s  %s\n' "$run" "$(rate "$out")" "$(p99 "$out")" \
      "$(rate "$health")" "$(mib "$before")" "$(mib "$peak")" "$(mib "$after")" "$(mib "$later")" \
      "$(mib $((peak - before)))" "$(non2xx "$out")" "$(ratio "$(rate "$out")" "$(rate "$health")")" "$load"
  done
fi

if [[ " $parts " == *" paced "* ]]; then
  echo
  echo "paced: about $rate_goal req/s over 64 connections ($pause_ms ms between a connection's requests), $paced each"
  printf '%-4s %-28s %9s %9s %7s  %s\n' run load req/s p99 non-2xx "load average"
  for run in $(seq 1 "$paced_runs"); do
    order="health pool random"
    [ $((run % 2)) -eq 1 ] || order="health random pool"
    for kind in $order; do
      restart
      case $kind in
        health) out=$(wrk_run "$paced" "$base/health" -s "$work/health-paced.lua") ;;
        *) out=$(wrk_run "$paced" "$base/s/$token" -s "$work/$kind-paced.lua") ;;
      esac
      printf -v "p99_$kind" '%s' "$(p99 "$out")"
      printf '%-4s %-28s %9.0f %9s %7s  %s\n' "$run" "$kind" "$(rate "$out")" "$(p99 "$out")" "$(non2xx "$out")" \
        "$(load_avg)"
    done
    echo "     p99 random / pool $(ratio "$(ms "$p99_random")" "$(ms "$p99_pool")"), pool / health" \
      "$(ratio "$(ms "$p99_pool")" "$(ms "$p99_health")")"
  done
fi
