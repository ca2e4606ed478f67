#!/usr/bin/env bash
# The public subscription link under load, against GET /health of the same
# server in the same run: `wrk -t2 -c64 -d10s --latency` on each, then the
# two links again over 1,024 connections (BIG_CONNECTIONS) to show how the
# rate holds when many clients refresh at once.
#
#   GET /health             the HTTP layer alone
#   GET /s/:token           base64 share-link list
#   GET /s/:token/clash     Clash YAML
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
} | sql "$bench_db"

bench_serve
base="http://127.0.0.1:$port"
count=$(curl -sf "$base/s/$token" | base64 -d | wc -l)
echo "base64 list: $((count + 1)) links"
curl -sf "$base/s/$token/clash" | grep -c '^  - name:' | sed 's/^/clash: /; s/$/ proxies/'

# A random client address per request.
cat >"$work/spread.lua" <<'LUA'
request = function()
  local ip = math.random(1, 223) .. "." .. math.random(0, 255) .. "." .. math.random(0, 255) .. "." .. math.random(1, 254)
  return wrk.format(nil, nil, {["X-Forwarded-For"] = ip})
end
LUA

health_out=$(load "$base/health")
base64_out=$(load "$base/s/$token" -s "$work/spread.lua")
clash_out=$(load "$base/s/$token/clash" -s "$work/spread.lua")
big=${BIG_CONNECTIONS:-1024}
base64_big=$(CONNECTIONS=$big load "$base/s/$token" -s "$work/spread.lua")
clash_big=$(CONNECTIONS=$big load "$base/s/$token/clash" -s "$work/spread.lua")
health_rate=$(rate "$health_out")

line() {
  printf '%-20s %5s conns %10.0f req/s   p99 %-9s non-2xx %s   socket errors %s\n' "$1" "$2" "$(rate "$3")" \
    "$(p99 "$3")" "$(non2xx "$3")" "$(socket_errors "$3")"
}
echo
echo "wrk -t2 -d$duration, $(nproc) cores"
line "GET /health" 64 "$health_out"
line "GET /s/:token" 64 "$base64_out"
line "GET /s/:token/clash" 64 "$clash_out"
line "GET /s/:token" "$big" "$base64_big"
line "GET /s/:token/clash" "$big" "$clash_big"
echo "ratio base64 / health  $(ratio "$(rate "$base64_out")" "$health_rate")"
echo "ratio clash / health   $(ratio "$(rate "$clash_out")" "$health_rate")"
echo "base64 $big / 64 conns  $(ratio "$(rate "$base64_big")" "$(rate "$base64_out")")"
echo "clash $big / 64 conns   $(ratio "$(rate "$clash_big")" "$(rate "$clash_out")")"
