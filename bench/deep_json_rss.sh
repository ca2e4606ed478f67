#!/usr/bin/env bash
# Resident memory after a flood of deeply nested JSON: thirty 1 MiB bodies
# "[[[...]]]" (half a million levels, well-formed) to each of
#
#   POST /auth/reset-password       no account, no rate limit
#   POST /agents/:nodesid/traffic   a node agent's token
#
# sent ten at a time, on a fresh server per run. RSS (VmRSS) is read
#
#   idle   after start-up and one ordinary request to each route
#   after  once the last refused body is answered
#   later  60 s after that
#
# and the growth over idle printed per run; the bodies are refused before
# any value is built, so "later" stays within a few MiB of idle. "After"
# may still hold the last bodies' buffers (up to about 20 MiB): the
# allocator hands freed pages back about a second after they were freed.
#
#   bench/deep_json_rss.sh        RUNS=3 SETTLE=60 bench/deep_json_rss.sh
set -euo pipefail

bench_db=tavok_bench_deep_json
source "$(dirname "$0")/lib/serve.sh"
runs=${RUNS:-3}
settle=${SETTLE:-60}
bench_prepare
bench_serve

base="http://127.0.0.1:$port"
# A node agent's token for the traffic route.
node_token="bench-node-token"
node_sid="node_DEEPJSONxxxx"
echo "INSERT INTO nodes (sid, name, server_address, agent_port, protocol, status, group_ids, token_hash,
  created_at, updated_at) VALUES ('$node_sid', 'bench', 'edge.example.com', 443, 'trojan', 'active', JSON_ARRAY(),
  '$(printf %s "$node_token" | sha256sum | cut -d' ' -f1)', NOW(3), NOW(3));" | sql "$bench_db"

deep="$work/deep.json"
# SHAPE=wide sends as large a body that is shallow instead: "[0,0,...]",
# which is read into a value of half a million elements and then refused.
if [ "${SHAPE:-deep}" = wide ]; then
  python3 -c 'import sys; n = 1 << 19; sys.stdout.write("[" + ",".join(["0"] * (n - 1)) + "]")' >"$deep"
else
  python3 -c 'import sys; n = 1 << 19; sys.stdout.write("[" * n + "]" * n)' >"$deep"
fi

rss_mib() { awk '/^VmRSS:/ {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
restart() {
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  pid=""
  bench_serve
}
post() {  # path [header]: the answer's status
  curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' ${2:+-H "$2"} \
    --data-binary "@${3:-/dev/stdin}" "$base$1"
}
flood() {  # path [header]: 30 deep bodies, 10 at a time; the statuses seen
  seq 30 | xargs -P 10 -I{} curl -s -o /dev/null -w '%{http_code}\n' -H 'Content-Type: application/json' \
    ${2:+-H "$2"} --data-binary "@$deep" "$base$1" | sort | uniq -c | tr '\n' ' '
}

echo "$(nproc) cores; bodies of $(stat -c %s "$deep") bytes, 30 per route, 10 at a time; settle ${settle}s"
printf '%-4s %10s %10s %10s %12s %12s\n' run idle after later after-idle later-idle
for run in $(seq 1 "$runs"); do
  restart
  post /auth/reset-password "" <<<'{"token":"warm-up","password":"Warm-up-1"}' >/dev/null
  post "/agents/$node_sid/traffic" "X-Node-Token: $node_token" <<<'[]' >/dev/null
  curl -sf -o /dev/null "$base/health"
  idle=$(rss_mib)
  answers="reset-password: $(flood /auth/reset-password)traffic: $(flood "/agents/$node_sid/traffic" "X-Node-Token: $node_token")"
  after=$(rss_mib)
  sleep "$settle"
  later=$(rss_mib)
  printf '%-4s %8s M %8s M %8s M %10s M %10s M   %s\n' "$run" "$idle" "$after" "$later" \
    "$(awk -v a="$after" -v b="$idle" 'BEGIN {printf "%.1f", a - b}')" \
    "$(awk -v a="$later" -v b="$idle" 'BEGIN {printf "%.1f", a - b}')" "$answers"
done
