#!/usr/bin/env bash
# The public subscription link under load, against GET /health of the same
# server in the same run: `wrk -c64 -d10s --latency` on each, then /health
# and the links again over 1,024 connections (BIG_CONNECTIONS) to show how
# rate and tails hold when many clients refresh at once. For the random
# subscribers' links it also reports Redis's scripts per request (the
# period read behind the usage header) and their usec per call. wrk runs
# WRK_THREADS threads (default: half the cores), and each line reports the
# client's CPU in cores, so a client that is the bound shows as one.
#
#   GET /health             the HTTP layer alone
#   GET /s/:token           base64 share-link list (one subscriber: the
#                           answer is held in memory)
#   GET /s/:token/clash     Clash YAML
#   GET /s/<random of N>    base64 list of one of COLD_SUBSCRIPTIONS (10,000)
#                           subscriptions of the same plan, picked at random
#                           per request: more answers than the read model
#                           holds, so most fetches are a subscriber's first
#
# Before the loads, PROBE (200) of the random subscribers fetch their link
# once each, one after another, and the script reports what such a first
# fetch sends to MariaDB and Redis (statements, exchanges).
#
# The subscription's node plan reaches 50 active nodes of all six protocols
# through two active resource groups (with an inactive group and inactive
# nodes beside them). A request makes: the link-token check (one select with
# the plan's limit), the subscription and plan, the plan's groups, the
# group nodes, one settings read per protocol present, and the system
# forward rules of those nodes. Real clients come from many addresses and the
# links share the 100-per-minute limiter per address, so wrk sends each
# request with a random X-Forwarded-For and the server trusts loopback as
# its proxy.
#
#   bench/subscription_links_load.sh        DURATION=30s bench/subscription_links_load.sh
set -euo pipefail

cores=$(nproc)
export WRK_THREADS=${WRK_THREADS:-$((cores / 2 > 2 ? cores / 2 : 2))}
cold=${COLD_SUBSCRIPTIONS:-10000}
# The random subscribers' link: the plain one (with its usage header) by
# default, or a suffix such as /sip008 (COLD_FORMAT=/sip008).
cold_format=${COLD_FORMAT:-}

bench_db=tavok_bench_links
source "$(dirname "$0")/lib/serve.sh"
bench_prepare
sed -i 's/^server:$/server:\n  trusted_proxies: ["127.0.0.1"]/' "$work/config.yaml"

token="BenchLinkToken0123456789abcdefghijklmnopqrstuv"
{
  echo "INSERT INTO users (sid, email, name, role, status, email_verified) VALUES
    ('usr_bench', 'bench@example.com', 'Bench', 'user', 'active', 1);"
  echo "INSERT INTO plans (sid, name, slug, plan_type, status, limits, created_at, updated_at) VALUES
    ('plan_bench', 'Bench', 'bench', 'node', 'active', '{\"traffic_limit\": 107374182400}', NOW(6), NOW(6));"
  for g in 1 2 3; do
    status=$([ "$g" -le 2 ] && echo active || echo inactive)
    echo "INSERT INTO resource_groups (sid, name, plan_id, status, created_at, updated_at)
      SELECT 'rg_bench$g', 'Group $g', id, '$status', NOW(6), NOW(6) FROM plans WHERE slug = 'bench';"
  done
  protocols=(shadowsocks shadowsocks trojan vless vmess hysteria2 tuic)
  for i in $(seq 1 60); do
    p=${protocols[$((i % 7))]}
    status=$([ "$i" -le 50 ] && echo active || echo inactive)
    group=$((i % 2 + 1))
    echo "INSERT INTO nodes (sid, name, server_address, agent_port, subscription_port, protocol, status, group_ids,
      sort_order, token_hash, created_at, updated_at)
      SELECT 'node_bench$i', 'Node $i $p', 'n$i.example.com', 9000, $((10000 + i)), '$p', '$status',
        CONCAT('[', id, ']'), $i, SHA2('token-$i', 256), NOW(3), NOW(3)
      FROM resource_groups WHERE sid = 'rg_bench$group';"
    case $p in
      shadowsocks)
        cols="encryption_method"
        vals=$([ $((i % 2)) -eq 0 ] && echo "'aes-256-gcm'" || echo "'2022-blake3-aes-128-gcm'") ;;
      trojan) cols="transport_protocol, host, path, sni"; vals="'ws', 'cdn$i.example.com', '/ws', 'n$i.example.com'" ;;
      vless) cols="transport_type, security, sni"; vals="'tcp', 'tls', 'n$i.example.com'" ;;
      vmess) cols="alter_id, security, transport_type, host, path, tls"; vals="0, 'auto', 'ws', 'n$i.example.com', '/vm', 1" ;;
      hysteria2) cols="congestion_control, sni"; vals="'bbr', 'n$i.example.com'" ;;
      tuic) cols="congestion_control, udp_relay_mode, alpn"; vals="'bbr', 'native', 'h3'" ;;
    esac
    echo "INSERT INTO node_${p}_configs (node_id, $cols, created_at, updated_at)
      VALUES (LAST_INSERT_ID(), $vals, NOW(3), NOW(3));"
  done
  echo "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status,
    start_date, end_date, current_period_start, current_period_end, created_at, updated_at)
    SELECT 'sub_bench', UUID(), '$token', u.id, 'user', u.id, p.id, 'active', NOW(6) - INTERVAL 1 DAY,
      NOW(6) + INTERVAL 30 DAY, NOW(6), NOW(6) + INTERVAL 30 DAY, NOW(6), NOW(6)
    FROM users u, plans p WHERE u.email = 'bench@example.com' AND p.slug = 'bench';"
  # The many subscribers: the same plan, one user (the link token is what
  # tells them apart), tokens "BenchColdToken" and 29 digits.
  echo "INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, status,
    start_date, end_date, current_period_start, current_period_end, created_at, updated_at)
    SELECT CONCAT('sub_cold', seq), UUID(), CONCAT('BenchColdToken', LPAD(seq, 29, '0')), u.id, 'user', u.id, p.id,
      'active', NOW(6) - INTERVAL 1 DAY, NOW(6) + INTERVAL 30 DAY, NOW(6), NOW(6) + INTERVAL 30 DAY, NOW(6), NOW(6)
    FROM seq_1_to_$cold, users u, plans p WHERE u.email = 'bench@example.com' AND p.slug = 'bench';"
} | sql "$bench_db"

bench_serve
base="http://127.0.0.1:$port"
count=$(curl -sf "$base/s/$token" | base64 -d | wc -l)
echo "base64 list: $((count + 1)) links"
curl -sf "$base/s/$token/clash" | grep -c '^  - name:' | sed 's/^/clash: /; s/$/ proxies/'

# Every wrk thread starts from the same unseeded generator: unseeded, the
# threads would ask for the same subscribers in the same order, a few at
# once, and each run again for those of the run before it. Each seeds its
# own from the clock and its number.
bench_wrk_seed >"$work/seed.lua"

# A random client address per request.
{ cat "$work/seed.lua"; cat <<'LUA'; } >"$work/spread.lua"
request = function()
  local ip = math.random(1, 223) .. "." .. math.random(0, 255) .. "." .. math.random(0, 255) .. "." .. math.random(1, 254)
  return wrk.format(nil, nil, {["X-Forwarded-For"] = ip})
end
LUA

# A random subscriber's plain link per request, from a random address.
{ cat "$work/seed.lua"; cat <<LUA; } >"$work/cold.lua"
request = function()
  local ip = math.random(1, 223) .. "." .. math.random(0, 255) .. "." .. math.random(0, 255) .. "." .. math.random(1, 254)
  local path = string.format("/s/BenchColdToken%029d$cold_format", math.random(1, $cold))
  return wrk.format(nil, path, {["X-Forwarded-For"] = ip})
end
LUA
curl -sf -o /dev/null "$base/s/BenchColdToken$(printf '%029d' "$cold")" || {
  echo "the last of the $cold subscriptions is not served" >&2
  exit 1
}

# What a subscriber's first fetch waits on, a figure the machine's load
# does not change: statements MariaDB was sent and reads Redis served over
# PROBE fetches of tokens not fetched before, one after another (each count
# takes one of its own for the status query, left out).
probe=${PROBE:-200}
redis_port=$(cat "$svc_dir/redis.port")
questions() { sql -N -e "SHOW GLOBAL STATUS LIKE 'Questions'" | awk '{print $2}'; }
redis_reads() { redis-cli -h 127.0.0.1 -p "$redis_port" info stats | awk -F: '/^total_reads_processed/ {print $2 + 0}'; }
q0=$(questions)
r0=$(redis_reads)
for i in $(seq 1 "$probe"); do
  curl -sf -o /dev/null -H "X-Forwarded-For: 198.18.$((i / 250)).$((i % 250 + 1))" \
    "$base/s/BenchColdToken$(printf '%029d' "$i")$cold_format"
done
q1=$(questions)
r1=$(redis_reads)
first_fetch=$(awk -v q=$((q1 - q0 - 1)) -v r=$((r1 - r0 - 1)) -v n="$probe" \
  'BEGIN {printf "%.2f database statements, %.2f Redis exchanges", q / n, r / n}')

# Each load's report, then the client's CPU beside it.
measure() {
  local name=$1
  shift
  printf -v "${name}_out" '%s' "$("$@")"
  printf -v "${name}_cpu" '%s' "$(client_cpu)"
}
# Redis's scripts over a load: calls (EVALSHA and EVAL) and their usec.
scripts() {
  redis-cli -h 127.0.0.1 -p "$redis_port" info commandstats | tr -d '\r' |
    awk -F'[:=,]' '/^cmdstat_(evalsha|eval):/ {calls += $3; usec += $5} END {print calls + 0, usec + 0}'
}
requests() { awk '/requests in/ {print $1}' <<<"$1"; }
# `load`, with Redis's script counts before and after the measured run (not
# the warm-up) written to $work/$1.scripts.
load_counted() {
  local tag=$1 url=$2
  shift 2
  local threads=${WRK_THREADS:-2}
  wrk -t"$threads" -c"${CONNECTIONS:-64}" -d2s "$@" "$url" >/dev/null
  scripts >"$work/$tag.scripts"
  local TIMEFORMAT='%U %S %R'
  { time wrk -t"$threads" -c"${CONNECTIONS:-64}" -d"$duration" --latency "$@" "$url" 2>/dev/null; } 2>"$work/wrk.time"
  scripts >>"$work/$tag.scripts"
}
# Per request of the load $1 (wrk's report), from the script counts before
# and after it (the file $2): script calls, and Redis's usec per script call.
script_cost() {
  awk -v n="$(requests "$1")" -v b="$(sed -n 1p "$2")" -v a="$(sed -n 2p "$2")" 'BEGIN {
    split(b, x, " "); split(a, y, " "); c = y[1] - x[1]; u = y[2] - x[2]
    printf "%.2f script calls per request, %.2f usec per call", (n > 0 ? c / n : 0), (c > 0 ? u / c : 0)}'
}
measure health load "$base/health"
measure base64 load "$base/s/$token" -s "$work/spread.lua"
measure clash load "$base/s/$token/clash" -s "$work/spread.lua"
measure cold load_counted cold "$base" -s "$work/cold.lua"
big=${BIG_CONNECTIONS:-1024}
CONNECTIONS=$big measure health_big load "$base/health"
CONNECTIONS=$big measure base64_big load "$base/s/$token" -s "$work/spread.lua"
CONNECTIONS=$big measure clash_big load "$base/s/$token/clash" -s "$work/spread.lua"
CONNECTIONS=$big measure cold_big load_counted cold_big "$base" -s "$work/cold.lua"
health_rate=$(rate "$health_out")
health_big_rate=$(rate "$health_big_out")

line() {
  printf '%-22s %5s conns %10.0f req/s   p99 %-9s non-2xx %s   socket errors %s   client %s cores\n' "$1" "$2" \
    "$(rate "$3")" "$(p99 "$3")" "$(non2xx "$3")" "$(socket_errors "$3")" "$4"
}
echo
echo "wrk -t$WRK_THREADS -d$duration, $cores cores"
line "GET /health" 64 "$health_out" "$health_cpu"
line "GET /s/:token" 64 "$base64_out" "$base64_cpu"
line "GET /s/:token/clash" 64 "$clash_out" "$clash_cpu"
line "GET /s/<random of $cold>$cold_format" 64 "$cold_out" "$cold_cpu"
line "GET /health" "$big" "$health_big_out" "$health_big_cpu"
line "GET /s/:token" "$big" "$base64_big_out" "$base64_big_cpu"
line "GET /s/:token/clash" "$big" "$clash_big_out" "$clash_big_cpu"
line "GET /s/<random of $cold>$cold_format" "$big" "$cold_big_out" "$cold_big_cpu"
echo "ratio base64 / health          $(ratio "$(rate "$base64_out")" "$health_rate")"
echo "ratio clash / health           $(ratio "$(rate "$clash_out")" "$health_rate")"
echo "ratio random of $cold / health  $(ratio "$(rate "$cold_out")" "$health_rate")"
echo "redis, random of $cold: $(script_cost "$cold_out" "$work/cold.scripts"); at $big conns:" \
  "$(script_cost "$cold_big_out" "$work/cold_big.scripts")"
echo "first fetch of a subscriber's link$cold_format: $first_fetch"
echo "ratio base64 / health, $big conns  $(ratio "$(rate "$base64_big_out")" "$health_big_rate")"
echo "ratio clash / health, $big conns   $(ratio "$(rate "$clash_big_out")" "$health_big_rate")"
echo "ratio random of $cold / health, $big conns  $(ratio "$(rate "$cold_big_out")" "$health_big_rate")"
