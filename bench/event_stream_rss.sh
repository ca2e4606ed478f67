#!/usr/bin/env bash
# Resident memory of administrator event streams over a large fleet: NODES
# nodes (default 10,000), each with a stored status, so that every
# "nodes:status" frame (one a second) is megabytes. Each scenario runs RUNS
# times (default 3), each time on a fresh server; RSS (VmRSS) is read
#
#   before  after start-up, a sign-in and a request, before any stream
#   peak    the most seen while the streams are open
#   open    at the end of the HOLD seconds the streams are held
#   after   SETTLE seconds after every client has gone
#   late    LATE seconds after every client has gone (with LATE set; the
#           replay ring's frames are dropped 5 minutes after they were sent)
#
# The scenarios (SCENARIOS, default "one five slow"), one administrator's
# streams each:
#
#   one   one client that never reads (a small receive buffer, its request
#         sent, nothing read) beside READERS streams that read everything
#         (default 4, each in a process of its own; one the server closes
#         for falling behind reconnects with Last-Event-ID, as a browser
#         does)
#   five  five clients that never read, opened at once
#   slow  one reader that keeps reading, slowly: SLOW_MIB_S MiB a second
#         (default 24) in 64 KiB reads, pausing PAUSE_MS (default 500) each
#         time two more frames have begun, so that it keeps up with the
#         frames (about 12 MiB a second at the default NODES) while a frame
#         takes it half a second to read; the server must never cut it
#         ("cuts" 0)
#
# Goals: a stalled stream is ended once its writes have made no progress
# for a second (the server's log says when: "stalled after"), five stalled
# streams at once stay under +60 MB above "before" at their peak, and
# "after" is within 10 MB of "before" plus the replay ring (at most 32 MiB,
# kept 5 minutes by design), or "late" within 10 MB of "before".
#
# Also shown: the frames the readers received and their size, how often
# the server closed a stream for falling behind (from its log), how often
# a reader had to reconnect, and how long each stalled stream lasted.
#
#   bench/event_stream_rss.sh        NODES=20000 RUNS=3 HOLD=30 SETTLE=15 LATE=320 bench/event_stream_rss.sh
set -euo pipefail

bench_db=tavok_bench_event_rss
nodes=${NODES:-10000}
readers=${READERS:-4}
runs=${RUNS:-3}
hold=${HOLD:-30}
settle=${SETTLE:-15}
late=${LATE:-0}
scenarios=${SCENARIOS:-one five slow}
slow_mib_s=${SLOW_MIB_S:-24}
pause_ms=${PAUSE_MS:-500}
source "$(dirname "$0")/lib/serve.sh"
bench_prepare

# The nodes, then a status for each in Redis as an agent's report leaves it
# (bench_node_statuses).
python3 - "$nodes" >"$work/nodes.sql" <<'PY'
import sys
n = int(sys.argv[1])
for i in range(n):
    if i % 500 == 0:
        if i: print(";")
        print("INSERT INTO nodes (sid, name, server_address, agent_port, protocol, status, group_ids, token_hash, "
              "created_at, updated_at) VALUES ")
    else:
        print(",")
    print("('node_r%010d', 'edge-%d', 'edge%d.example.com', 443, 'trojan', 'active', '[]', SHA2('t%d', 256), "
          "NOW(3), NOW(3))" % (i, i, i, i), end="")
print(";")
PY
sql "$bench_db" <"$work/nodes.sql"
sql -N "$bench_db" -e "SELECT id FROM nodes" | bench_node_statuses

# The clients of a scenario, with RSS sampled from /proc while they are
# open and after they have gone.
cat >"$work/streams.py" <<'PY'
import multiprocessing as mp, re, socket, sys, time
port, jwt, pid, log = sys.argv[1:5]
readers, stalled, slow = int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
hold, settle, late = float(sys.argv[8]), float(sys.argv[9]), float(sys.argv[10])
slow_rate, pause = float(sys.argv[11]) * (1 << 20), float(sys.argv[12]) / 1000
marker = b"event: nodes:status\n"
def rss_mib():
    for line in open("/proc/%s/status" % pid):
        if line.startswith("VmRSS:"):
            return int(line.split()[1]) / 1024
def connect(last_id=b"", rcvbuf=None):
    s = socket.socket()
    if rcvbuf:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    s.connect(("127.0.0.1", int(port)))
    s.sendall(b"GET /nodes/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + jwt.encode() +
              b"\r\nAccept: text/event-stream\r\n" + (b"Last-Event-ID: " + last_id + b"\r\n" if last_id else b"") +
              b"\r\n")
    return s
# A reader, in a process of its own so that it keeps up: counts bytes and
# status frames, and when the server closes its stream (it fell behind, or
# was cut) reconnects with the last id seen, as a browser does. A slow one
# reads at most `rate` bytes a second, and pauses `pause` seconds each
# time two more frames have begun.
def read(stop, out, rate, pause):
    received = frames = cuts = 0
    last_id, tail, fresh = b"", b"", True
    s = connect()
    s.settimeout(0.5)
    start, paused_at = time.time(), 0
    while not stop.is_set():
        try:
            chunk = s.recv(65536 if rate else 1 << 22)
        except socket.timeout:
            continue
        except OSError:
            chunk = b""
        # A stream refused (the administrator's streams are all taken, the
        # closed one not yet let go) is asked for again.
        if fresh and chunk and not chunk.startswith(b"HTTP/1.1 200"):
            chunk = b""
        fresh = False
        if not chunk:
            cuts += 1
            s.close()
            time.sleep(0.2)
            s = connect(last_id)
            s.settimeout(0.5)
            tail, fresh = b"", True
            continue
        received += len(chunk)
        n = chunk.count(marker) + (tail + chunk[:len(marker) - 1]).count(marker)
        frames += n
        tail = chunk[-(len(marker) - 1):]
        at = chunk.rfind(b"\nid: ")
        eol = chunk.find(b"\n", at + 1) if at >= 0 else -1
        if eol > 0:
            last_id = chunk[at + 5:eol]
        if rate:
            # Two frames begun since the last pause: the one before them is
            # read whole.
            if frames - paused_at >= 2:
                paused_at = frames
                time.sleep(pause)
                start += pause
            ahead = start + received / rate - time.time()
            if ahead > 0:
                time.sleep(ahead)
    s.close()
    out.put((received, frames, cuts))
# The server's log lines about stalled streams, from `at` on: when each was
# seen, and the stall the server measured.
def stall_lines(at):
    with open(log) as f:
        f.seek(at)
        text = f.read()
    return [int(m.group(1)) for m in re.finditer(r'"stalled_ms":(\d+)', text)]
if __name__ == "__main__":
    before = rss_mib()
    log_at = len(open(log).read())
    opened_at = time.time()
    stalls = [connect(rcvbuf=4096) for _ in range(stalled)]
    stop, out = mp.Event(), mp.Queue()
    procs = [mp.Process(target=read, args=(stop, out, 0, 0)) for _ in range(readers)]
    procs += [mp.Process(target=read, args=(stop, out, slow_rate, pause)) for _ in range(slow)]
    for p in procs: p.start()
    peak = before
    end = time.time() + hold
    ended = []  # seconds from opening to the server's stall line
    while time.time() < end:
        peak = max(peak, rss_mib())
        seen = len(stall_lines(log_at))
        while len(ended) < min(seen, stalled):
            ended.append(time.time() - opened_at)
        time.sleep(0.1)
    opened = rss_mib()
    # Streams the server closed for falling behind while all were open.
    behind = sum(1 for line in open(log) if "channel full" in line or "too far behind" in line)
    stop.set()
    results = [out.get() for _ in procs]
    for p in procs: p.join()
    for s in stalls: s.close()
    gone = time.time()
    time.sleep(max(0, gone + settle - time.time()))
    after = rss_mib()
    late_rss = -1
    if late > 0:
        time.sleep(max(0, gone + late - time.time()))
        late_rss = rss_mib()
    received, frames, cuts = (sum(r[i] for r in results) for i in range(3))
    size = received / frames / (1 << 20) if frames else 0
    ends = ",".join("%.1f" % e for e in ended) or "-"
    print("%.1f %.1f %.1f %.1f %.1f %d %.1f %d %d %s" % (before, peak, opened, after, late_rss, frames, size, behind,
                                                        cuts, ends))
PY

base="http://127.0.0.1:$port"
password="Bench-Secret-1"
bench_serve
# The first account is the administrator.
curl -sf -o /dev/null -H 'Content-Type: application/json' \
  -d "{\"email\":\"admin@example.com\",\"name\":\"Bench Admin\",\"password\":\"$password\"}" "$base/auth/register"
echo "UPDATE users SET role = 'admin' WHERE email = 'admin@example.com';" | sql "$bench_db"
signin() {
  curl -sf -D - -o /dev/null -H 'Content-Type: application/json' \
    -d "{\"email\":\"admin@example.com\",\"password\":\"$password\"}" "$base/auth/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: access_token=\([^;]*\);.*/\1/p'
}

echo "$(nproc) cores, $nodes nodes with a status, streams held ${hold}s, after read ${settle}s and late" \
  "${late}s after they are gone"
for scenario in $scenarios; do
  case $scenario in
    one) spec="$readers 1 0"; what="1 stream that never reads beside $readers readers" ;;
    five) spec="0 5 0"; what="5 streams that never read" ;;
    slow) spec="0 0 1"; what="1 slow reader (${slow_mib_s} MiB/s, ${pause_ms} ms pauses)" ;;
    *) echo "unknown scenario $scenario" >&2; exit 2 ;;
  esac
  echo
  echo "$scenario: $what"
  printf '%-4s %9s %9s %9s %9s %9s %13s %8s %10s %9s %7s %-16s %s\n' run before peak open after late \
    'peak-before' frames 'MiB/frame' 'behind' 'cuts' 'stalled after s' load
  for run in $(seq 1 "$runs"); do
    if [ -n "$pid" ]; then
      kill "$pid"
      wait "$pid" 2>/dev/null || true
      pid=""
      : >"$work/tavok.log"
      bench_serve
    fi
    token=$(signin)
    [ -n "$token" ] || { echo "sign-in failed" >&2; exit 1; }
    curl -sf -o /dev/null "$base/health"
    sleep 2
    # shellcheck disable=SC2086
    read -r before peak opened after late_rss frames size behind cuts ends < <(python3 "$work/streams.py" "$port" \
      "$token" "$pid" "$work/tavok.log" $spec "$hold" "$settle" "$late" "$slow_mib_s" "$pause_ms")
    printf '%-4s %7s M %7s M %7s M %7s M %7s M %11s M %8s %10s %9s %7s %-16s %s\n' "$run" "$before" "$peak" \
      "$opened" "$after" "$([ "$late" -gt 0 ] && echo "$late_rss" || echo -)" \
      "$(awk -v a="$peak" -v b="$before" 'BEGIN {printf "%.1f", a - b}')" "$frames" "$size" "$behind" "$cuts" \
      "$ends" "$(cut -d' ' -f1 /proc/loadavg)"
  done
done
