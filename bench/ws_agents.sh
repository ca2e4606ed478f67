#!/usr/bin/env bash
# Node agents by the ten thousand on one server process: AGENTS websockets
# on /ws/node-agent (default 50,000), each with a node of its own, sending
# "status" every STATUS seconds and answering the server's pings. Once all
# are connected (and SETTLE seconds more, default 10, for their first
# syncs), a window of HOLD seconds (default 60) is measured: how many
# connections are alive at its end, the server's resident memory against
# the same server idle before the agents came, and the CPU time of the
# server, of the client, and of Redis and MariaDB over the window, per
# status message the client sent in it. Goal: every connection alive, under
# 1 GiB, and at most 0.1 ms of the server's CPU per status message.
#
# A node that sends no "status" for 5 s is disconnected by the hub, so the
# default period is 4 s (STATUS=10 shows the time-out dropping them all).
# The client connects from SOURCES addresses of 127.0.0.0/8 (default 64) so
# that no source address runs out of ports, with CLIENT_THREADS threads
# (default 4). The limit of open files is raised here, for the server and
# the client (one descriptor per agent each), to at least 102,400 when the
# hard limit allows, not in the product; with a hard limit below what the
# agents need the script says how many it can hold and stops.
#
# With STREAMS=N it also holds N administrator event streams (GET
# /nodes/events, 5 per administrator, so N/5 administrators are made) and
# reports the "nodes:status" frames they received per second and their
# delay from creation to arrival (p50, p99):
#
#   AGENTS=1000 STATUS=1 STREAMS=100 HOLD=30 bench/ws_agents.sh
#
# With TRAFFIC=1 every agent also sends a "traffic" event after each status
# report, naming TRAFFIC_ITEMS (default 5) of 50 subscriptions its node
# serves (one plan, one resource group holding every node).
#
# With QUOTA_READS=1 (and TRAFFIC=1) it also reports the quota checks the
# traffic starts: their rate in the window's steady state (the reads of the
# quota cache, "subscription:quota:<id>", one per check, counted by Redis's
# MONITOR for 5 s once the window is measured), and, once the agents are
# gone and the server killed, the same checks run alone against the Redis
# and database the window left (tavok_quota_reads_bench, built beside
# tavok: 10 s, two threads, as fast as they go): Redis's CPU time and
# commands per check, the database's statements per check.
#
# With CYCLES=N the agents come and go N times on the same server process:
# after each window the client ends (every connection closes) and the
# server is left alone for AFTER seconds (default 240). Per cycle it prints
# the server's RSS idle (before the agents; for a later cycle, the previous
# cycle's after-level), with agents (at the end of the window) and after,
# and at the end the goal of memory that comes back: every after-level
# within 30 MB of the first idle level plus what the server keeps by design
# (the caches it fills per agent, told apart in docs/architecture.md), and
# no step up from cycle to cycle (the last after-level within 10 MB of the
# first).
#
# With TIMELINE=1 it also prints the CPU time of Redis and of the server in
# each 10 s from the agents' arrival (the client's start) to the window's
# end: with a fresh Redis (TAVOK_BENCH_SERVICES naming a folder of its
# own) and SETTLE=0, the first minutes after a start, which the window
# then covers too:
#
#   TAVOK_BENCH_SERVICES=$(mktemp -d) AGENTS=5000 TRAFFIC=1 SETTLE=0 HOLD=240 \
#     TIMELINE=1 bench/ws_agents.sh
#
# COMMANDSTATS=1 prints Redis's costliest commands from the agents'
# arrival to the window's end (INFO commandstats, reset as the client
# starts): per command its calls and CPU time, in all and per call, which
# tells two builds' costs apart by script (EVALSHA's share).
#
# MALLOC_STATS=1 adds, at each RSS reading, what glibc's allocator says of
# the server (malloc_stats through gdb, which stops the server a moment):
# its arenas, the bytes they hold from the system and the bytes in use;
# and at the end the RSS once the allocator was made to hand back all the
# free memory it holds (malloc_trim), which tells free memory kept by the
# allocator from memory still in use. It also splits the resident memory
# into the heap, the threads' stacks and the program's code and libraries
# (from /proc/PID/smaps; no pause). A server that allocates through
# jemalloc (libjemalloc among its mappings, as when TAVOK_BUILD_DIR names a
# wrapper that preloads it) reports jemalloc's totals instead (allocated,
# active, metadata, resident, mapped, retained), and nothing is trimmed at
# the end.
#
# BENCH_DB names the bench's database (default tavok_bench_ws), so that
# runs may go side by side on the same services.
#
# TAVOK_BENCH_NO_BUILD=1 TAVOK_BUILD_DIR=build runs the tavok already built
# there (a Debug build gives pessimistic figures).
#
#   bench/ws_agents.sh        AGENTS=20000 HOLD=30 bench/ws_agents.sh
#   AGENTS=5000 TRAFFIC=1 CYCLES=3 HOLD=120 bench/ws_agents.sh
set -euo pipefail

agents=${AGENTS:-50000}
hold=${HOLD:-60}
status=${STATUS:-4}
streams=${STREAMS:-0}
client_threads=${CLIENT_THREADS:-4}
cycles=${CYCLES:-1}
after_wait=${AFTER:-240}
traffic=${TRAFFIC:-0}
quota_reads=${QUOTA_READS:-0}
timeline=${TIMELINE:-0}
commandstats=${COMMANDSTATS:-0}
bench_db=${BENCH_DB:-tavok_bench_ws}

source "$(dirname "$0")/lib/serve.sh"
# Each process (the server, the client) holds one descriptor per agent.
bench_open_files $((agents + 1024))
bench_prepare
if [ "$quota_reads" = 1 ]; then bench_build tavok_quota_reads_bench; fi
# The client: Asio and Beast header-only, nothing of tavok.
g++ -O2 -std=c++20 -I"$root" -o "$work/tavok_ws_agents" "$root/bench/ws_agents.cpp" -pthread

# One Trojan node per agent, its token in a file for the client. With
# TRAFFIC=1 every node is in one resource group of one plan, which has 50
# subscriptions: the subscriptions the agents' traffic names.
python3 - "$agents" "$work/tokens" "$work/nodes.sql" "$traffic" <<'PY'
import hashlib, sys
n, tokens, sql, traffic = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4] == "1"
with open(tokens, "w") as t, open(sql, "w") as s:
    group = "'[]'"
    if traffic:
        s.write("INSERT INTO users (sid, email, name, role, status, email_verified) VALUES "
                "('usr_bench', 'bench@example.com', 'Bench', 'user', 'active', 1);\n")
        s.write("INSERT INTO plans (sid, name, slug, plan_type, status, limits, created_at, updated_at) VALUES "
                "('plan_bench', 'Bench', 'bench', 'node', 'active', '{\"traffic_limit\": 1125899906842624}', "
                "NOW(6), NOW(6));\n")
        s.write("INSERT INTO resource_groups (sid, name, plan_id, status, created_at, updated_at) "
                "SELECT 'rg_bench', 'Bench', id, 'active', NOW(6), NOW(6) FROM plans WHERE slug = 'bench';\n")
        for i in range(1, 51):
            s.write("INSERT INTO subscriptions (sid, uuid, link_token, user_id, subject_type, subject_id, plan_id, "
                    "status, start_date, end_date, current_period_start, current_period_end, created_at, updated_at) "
                    "SELECT 'sub_bench%07d', UUID(), 'BenchAgentsLink%07d', u.id, 'user', u.id, p.id, 'active', "
                    "NOW(6) - INTERVAL 1 DAY, NOW(6) + INTERVAL 30 DAY, NOW(6), NOW(6) + INTERVAL 30 DAY, NOW(6), "
                    "NOW(6) FROM users u, plans p WHERE u.email = 'bench@example.com' AND p.slug = 'bench';\n"
                    % (i, i))
        group = "(SELECT CONCAT('[', id, ']') FROM resource_groups WHERE sid = 'rg_bench')"
    for i in range(n):
        token = "bench-node-token-%06d" % i
        t.write(token + "\n")
        if i % 500 == 0:
            if i: s.write(";\n")
            s.write("INSERT INTO nodes (sid, name, server_address, agent_port, protocol, status, group_ids, "
                    "token_hash, created_at, updated_at) VALUES ")
        else:
            s.write(",")
        s.write("('node_b%010d', 'bench-%d', 'edge%d.example.com', 443, 'trojan', 'active', %s, '%s', NOW(3), NOW(3))"
                % (i, i, i, group, hashlib.sha256(token.encode()).hexdigest()))
    s.write(";\n")
PY
sql "$bench_db" <"$work/nodes.sql"

if [ "$streams" -gt 0 ]; then
  cat >>"$work/config.yaml" <<CONF
admin:
  email: "bench-admin-0@example.com"
  password: "BenchAdmin12345"
CONF
fi

bench_serve

# The administrators: the seeded one makes the others, which become
# administrators in the table; each signs in for its access token.
jwt_file="$work/jwts"
: >"$jwt_file"
if [ "$streams" -gt 0 ]; then
  admins=$(( (streams + 4) / 5 ))
  base="http://127.0.0.1:$port"
  login() {
    curl -s -c "$work/jar.$1" -o /dev/null -H 'Content-Type: application/json' \
      -d "{\"email\":\"bench-admin-$1@example.com\",\"password\":\"BenchAdmin12345\"}" "$base/auth/login"
    awk '$6 == "access_token" {print $7}' "$work/jar.$1"
  }
  root_jwt=$(login 0)
  for i in $(seq 1 $((admins - 1))); do
    curl -s -o /dev/null -H "Authorization: Bearer $root_jwt" -H 'Content-Type: application/json' \
      -d "{\"email\":\"bench-admin-$i@example.com\",\"name\":\"Bench $i\",\"password\":\"BenchAdmin12345\"}" \
      "$base/users"
  done
  echo "UPDATE users SET role = 'admin', status = 'active', email_verified = TRUE
    WHERE email LIKE 'bench-admin-%@example.com';" | sql "$bench_db"
  echo "$root_jwt" >>"$jwt_file"
  for i in $(seq 1 $((admins - 1))); do login "$i" >>"$jwt_file"; done
  echo "administrators signed in: $(grep -c . "$jwt_file") of $admins"
  echo "a stream answers: $(curl -s -m 2 -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $root_jwt" \
    "$base/nodes/events" || true)"
fi

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# User and system CPU time of a process, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
hz=$(getconf CLK_TCK)
redis_pid=$(cat "$svc_dir/redis.pid")
mariadb_pid=$(cat "$svc_dir/mariadb.pid")

cpu0=$(cpu_ticks "$pid")
sleep 10
idle_cpu=$(($(cpu_ticks "$pid") - cpu0))
first_idle_rss=$(rss_kib "$pid")
idle_rss=$first_idle_rss
first_after_rss=0
after_rss=0
cycle_lines=()

# One coming and going of the agents: the window's figures, then RSS after.
run_cycle() {
  local cycle=$1 sampler=""
  if [ "$timeline" = 1 ]; then
    # Seconds since the client started, then Redis's and the server's CPU
    # time (clock ticks) in the 10 s before.
    (
      r0=$(cpu_ticks "$redis_pid") s0=$(cpu_ticks "$pid") t=0
      while sleep 10; do
        t=$((t + 10)) r1=$(cpu_ticks "$redis_pid") s1=$(cpu_ticks "$pid")
        echo "$t $((r1 - r0)) $((s1 - s0))"
        r0=$r1 s0=$s1
      done
    ) >"$work/timeline" &
    sampler=$!
  fi
  if [ "$commandstats" = 1 ]; then redis-cli -p "$(cat "$svc_dir/redis.port")" config resetstat >/dev/null; fi
  client_start=$(date +%s.%N)
  # The client tells when the window starts and ends; every process's CPU
  # time is read at those two lines.
  coproc CLIENT { exec env TRAFFIC="$traffic" "$work/tavok_ws_agents" "$port" "$work/tokens" "$hold" "$status" \
    "$client_threads" "$jwt_file" 5; }
  client_pid=$CLIENT_PID
  # Copies of its pipes that outlive the coprocess (and reach subshells).
  exec {client_out}<&"${CLIENT[0]}" {client_in}>&"${CLIENT[1]}"
  read -r mark <&"$client_out" || { echo "the client ended early" >&2; exit 1; }
  read -r t0 server0 client0 redis0 mariadb0 < <(sample)
  sent0=${mark##*=}
  read -r mark <&"$client_out" || { echo "the client ended early" >&2; exit 1; }
  read -r t1 server1 client1 redis1 mariadb1 < <(sample)
  sent1=${mark##*=}
  if [ "$commandstats" = 1 ]; then
    redis-cli -p "$(cat "$svc_dir/redis.port")" info commandstats | tr -d '\r' >"$work/commandstats"
  fi
  if [ -n "$sampler" ]; then
    kill "$sampler" 2>/dev/null || true
    wait "$sampler" 2>/dev/null || true
  fi
  busy_rss=$(rss_kib "$pid")
  malloc_report "cycle $cycle with agents"
  if [ "$quota_reads" = 1 ]; then
    quota_checks=$(timeout 5 redis-cli -p "$(cat "$svc_dir/redis.port")" monitor |
      grep -c '"HGETALL" "subscription:quota:' || true)
  fi
  echo done >&"$client_in"
  result=$(cat <&"$client_out")
  wait "$client_pid" || true
  exec {client_out}<&- {client_in}>&-

  window=$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')
  messages=$((sent1 - sent0))
  server_ticks=$((server1 - server0))
  # What the server spends with no agent at all, scaled to the window.
  server_busy=$(awk -v t="$server_ticks" -v i="$idle_cpu" -v s="$window" 'BEGIN {t -= i * s / 10; print t < 0 ? 0 : t}')

  echo
  echo "cycle $cycle of $cycles: $agents agents, status every ${status}s$([ "$traffic" = 1 ] && echo " with traffic")," \
    "window ${hold}s, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "client: $(head -1 <<<"$result")"
  if [ "$streams" -gt 0 ]; then
    echo "streams: $(sed -n 2p <<<"$result")"
    echo "(each stream should receive one nodes:status frame per second: $streams frames/s in all)"
  fi
  printf 'status messages in the window  %d (%.0f/s)\n' "$messages" \
    "$(awk -v m="$messages" -v s="$window" 'BEGIN {print m / s}')"
  printf 'server RSS       idle %7d KiB   with agents %7d KiB (%.1f KiB per agent)\n' "$idle_rss" "$busy_rss" \
    "$(awk -v a="$busy_rss" -v b="$idle_rss" -v n="$agents" 'BEGIN {print (a - b) / n}')"
  printf 'server CPU       idle %6.1f%% of a core   with agents %6s%% of a core   %s ms per message (%s ms less idle)\n' \
    "$(awk -v t="$idle_cpu" -v hz="$hz" 'BEGIN {print 100 * t / hz / 10}')" "$(share "$server_ticks")" \
    "$(per_message "$server_ticks")" "$(per_message "$server_busy")"
  printf 'client CPU       %6s%% of a core   %s ms per message\n' "$(share $((client1 - client0)))" \
    "$(per_message $((client1 - client0)))"
  printf 'redis CPU        %6s%% of a core   %s ms per message\n' "$(share $((redis1 - redis0)))" \
    "$(per_message $((redis1 - redis0)))"
  printf 'mariadb CPU      %6s%% of a core   %s ms per message\n' "$(share $((mariadb1 - mariadb0)))" \
    "$(per_message $((mariadb1 - mariadb0)))"
  if [ "$quota_reads" = 1 ]; then
    printf 'quota checks     %.1f/s (quota cache reads over 5 s after the window)\n' \
      "$(awk -v c="$quota_checks" 'BEGIN {print c / 5}')"
  fi
  if [ "$commandstats" = 1 ]; then
    echo "Redis's costliest commands from the agents' arrival (calls, CPU s, usec per call):"
    awk -F'[:,=]' '/^cmdstat_/ {printf "%s %s %s %s\n", $5, substr($1, 9), $3, $7}' "$work/commandstats" |
      sort -rn | head -8 | awk '{printf "  %-12s %10d %8.2f %8.2f\n", $2, $3, $1 / 1e6, $4}'
  fi
  if [ -n "$sampler" ]; then
    echo "CPU seconds per 10 s from the agents' arrival (window from $(awk -v a="$t0" -v b="$client_start" \
      'BEGIN {printf "%.0f", a - b}') s):"
    awk -v hz="$hz" '{printf "  %4d s   redis %5.2f   server %6.2f\n", $1, $2 / hz, $3 / hz}' "$work/timeline"
  fi

  if [ "$cycles" -gt 1 ]; then
    # The agents are gone; the server is left alone, its RSS read every
    # 10 s (the lowest and the last are shown).
    local low=0 now waited=0
    while [ "$waited" -lt "$after_wait" ]; do
      sleep $((after_wait - waited < 10 ? after_wait - waited : 10))
      waited=$((waited + 10))
      now=$(rss_kib "$pid")
      if [ "$low" -eq 0 ] || [ "$now" -lt "$low" ]; then low=$now; fi
    done
    after_rss=$(rss_kib "$pid")
    malloc_report "cycle $cycle after"
    [ "$cycle" -gt 1 ] || first_after_rss=$after_rss
    printf 'server RSS       after %ss alone %7d KiB (lowest %d KiB); threads %s, open files %s\n' \
      "$after_wait" "$after_rss" "$low" "$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")" \
      "$(ls "/proc/$pid/fd" | wc -l)"
    cycle_lines+=("$(printf '%-6s %10d %12d %10d %8s' "$cycle" "$idle_rss" "$busy_rss" "$after_rss" \
      "$(cut -d' ' -f1 /proc/loadavg)")")
    idle_rss=$after_rss
  fi
}

# Runs a gdb command in the server, stopped a moment (its status says
# nothing: gdb may fail to restore a register set it never changed).
in_server() {
  gdb -batch -ex "file /proc/$pid/exe" -ex "attach $pid" -ex "$1" >/dev/null 2>&1 || true
}
# Whether the server allocates through jemalloc (its own report, no trim).
jemalloc_server() { grep -q libjemalloc "/proc/$pid/maps"; }
# With MALLOC_STATS=1: "malloc <label>: arenas N, system X KiB, in use Y
# KiB (mmap Z KiB)" from the server's own report on its standard error,
# and what the resident memory is made of (rss_parts).
malloc_report() {
  [ "${MALLOC_STATS:-0}" = 1 ] || return 0
  rss_parts "$1"
  local lines
  lines=$(wc -l <"$work/tavok.out")
  if jemalloc_server; then
    # The whole report (gdb passes no string into the server): its first
    # "Allocated:" line holds the totals.
    in_server 'call (void) malloc_stats_print(0, 0, 0)'
    tail -n +$((lines + 1)) "$work/tavok.out" | awk -v label="$1" '
      /^Allocated:/ && !seen {seen = 1; gsub(/[:,()]/, " "); printf "jemalloc %s: allocated %d KiB, active %d KiB, metadata %d KiB, resident %d KiB, mapped %d KiB, retained %d KiB\n",
        label, $2 / 1024, $4 / 1024, $6 / 1024, $10 / 1024, $12 / 1024, $14 / 1024}'
    return 0
  fi
  in_server 'call (void) malloc_stats()'
  tail -n +$((lines + 1)) "$work/tavok.out" | awk -v label="$1" '
    /^Arena [0-9]+:/ {arenas++; a = 1; next}
    /^Total/ {a = 0; t = 1; next}
    /^system bytes/ {if (a) sys += $4; else if (t) total_sys = $4}
    /^in use bytes/ {if (a) use += $5; else if (t) total_use = $5}
    END {printf "malloc %s: arenas %d, system %d KiB, in use %d KiB (with mmap: system %d KiB, in use %d KiB)\n",
      label, arenas, sys / 1024, use / 1024, total_sys / 1024, total_use / 1024}'
}

# The server's resident memory by kind of mapping: the program's code and
# libraries (file pages, faulted in as code runs), the threads' stacks
# (8 MiB mappings, what a thread touched stays), and the rest (the heap:
# the allocator's arenas and mapped blocks).
rss_parts() {
  awk -v label="$1" '
    /^[0-9a-f]+-[0-9a-f]+ / {file = $6; size = 0}
    /^Size:/ {size = $2}
    /^Rss:/ {
      if (file == "[stack]" || (file == "" && size == 8192)) {stacks += $2; n++}
      else if (file != "" && file !~ /^\[/) code += $2
      else heap += $2
    }
    END {printf "rss %s: heap %d KiB, thread stacks %d KiB (%d), code and libraries %d KiB\n",
      label, heap, stacks, n, code}' "/proc/$pid/smaps"
}

# CPU time over the window as a share of one core, and per status message
# (ms).
share() { awk -v t="$1" -v hz="$hz" -v s="$window" 'BEGIN {printf "%.1f", 100 * t / hz / s}'; }
per_message() { awk -v t="$1" -v hz="$hz" -v m="$messages" 'BEGIN {printf "%.4f", (m > 0 ? 1000 * t / hz / m : 0)}'; }
sample() {
  echo "$(date +%s.%N) $(cpu_ticks "$pid") $(cpu_ticks "$client_pid") $(cpu_ticks "$redis_pid")" \
    "$(cpu_ticks "$mariadb_pid")"
}

malloc_report "idle"
for cycle in $(seq 1 "$cycles"); do run_cycle "$cycle"; done

if [ "${MALLOC_STATS:-0}" = 1 ]; then
  if ! jemalloc_server; then
    in_server 'call (int) malloc_trim(0)'
    echo "server RSS once malloc_trim(0) ran: $(rss_kib "$pid") KiB"
    malloc_report "after malloc_trim"
  fi
fi

if [ "$cycles" -gt 1 ]; then
  echo
  echo "server RSS per cycle (KiB), the agents gone ${after_wait}s at each after-level:"
  printf '%-6s %10s %12s %10s %8s\n' cycle idle 'with agents' after load
  printf '%s\n' "${cycle_lines[@]}"
  mb() { awk -v k="$1" 'BEGIN {printf "%.1f", k * 1024 / 1e6}'; }
  echo "after - first idle: $(mb $((after_rss - first_idle_rss))) MB (goal: within 30 MB plus the caches kept by" \
    "design); last after - first after: $(mb $((after_rss - first_after_rss))) MB (goal: within 10 MB):" \
    "$([ $((after_rss - first_after_rss)) -le 9765 ] && echo met || echo missed)"
fi
if [ "$quota_reads" = 1 ]; then
  # The checks alone against what the window left in Redis and the
  # database: the server is killed first (no last flush of the staged
  # traffic), so nothing else runs there.
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  echo
  echo "quota checks alone against the Redis and database the window left:"
  "$build_dir/bench/tavok_quota_reads_bench" "$work/config.yaml" 10 0 2
fi
alive=$(sed -n 's/.*alive=\([0-9]*\).*/\1/p' <<<"$result")
met=$([ "$alive" = "$agents" ] && [ "$busy_rss" -lt 1048576 ] && [ "$messages" -gt 0 ] &&
  awk -v v="$(per_message "$server_ticks")" 'BEGIN {exit !(v <= 0.1)}' && echo met || echo missed)
echo "goal: alive = $agents, RSS < 1048576 KiB, server CPU <= 0.1 ms per message: $met"
