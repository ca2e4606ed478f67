#!/usr/bin/env bash
# Resident memory of administrator event streams over a large fleet: NODES
# nodes (default 10,000), each with a stored status, so that every
# "nodes:status" frame (one a second) is megabytes. On a fresh server per
# run, RSS (VmRSS) is read
#
#   before  after start-up, a sign-in and a request, before any stream
#   peak    the most seen while the streams are open
#   open    at the end of the HOLD seconds the streams are held
#   after   SETTLE seconds after every client has gone
#
# with READERS streams that read everything (default 4, each in a process
# of its own; one the server closes for falling behind reconnects with
# Last-Event-ID, as a browser does) and one client that never reads (a
# small receive buffer, its request sent, nothing read): the five streams
# one administrator may hold. Goal: after - before < 100 MiB; "after"
# still holds the administrator's replay ring (at most 32 MiB, emptied 5
# minutes after its frames were sent).
#
# Also shown: the frames the readers received and their size, how often
# the server closed a stream for falling behind (from its log; the stalled
# client's once, at least) and how often a reader had to reconnect.
#
#   bench/event_stream_rss.sh        NODES=20000 RUNS=3 HOLD=30 SETTLE=15 bench/event_stream_rss.sh
set -euo pipefail

bench_db=tavok_bench_event_rss
nodes=${NODES:-10000}
readers=${READERS:-4}
runs=${RUNS:-3}
hold=${HOLD:-30}
settle=${SETTLE:-15}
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

# The clients: the readers and the one that never reads, with RSS sampled
# from /proc while they are open and after they have gone.
cat >"$work/streams.py" <<'PY'
import multiprocessing as mp, socket, sys, time
port, jwt, pid, log = sys.argv[1:5]
readers, hold, settle = int(sys.argv[5]), float(sys.argv[6]), float(sys.argv[7])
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
# status frames, and when the server closes its stream (it fell behind)
# reconnects with the last id seen, as a browser does.
def read(stop, out):
    received = frames = cuts = 0
    last_id, tail, fresh = b"", b"", True
    s = connect()
    s.settimeout(0.5)
    while not stop.is_set():
        try:
            chunk = s.recv(1 << 22)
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
        frames += chunk.count(marker) + (tail + chunk[:len(marker) - 1]).count(marker)
        tail = chunk[-(len(marker) - 1):]
        at = chunk.rfind(b"\nid: ")
        eol = chunk.find(b"\n", at + 1) if at >= 0 else -1
        if eol > 0:
            last_id = chunk[at + 5:eol]
    s.close()
    out.put((received, frames, cuts))
if __name__ == "__main__":
    before = rss_mib()
    stalled = connect(rcvbuf=4096)
    stop, out = mp.Event(), mp.Queue()
    procs = [mp.Process(target=read, args=(stop, out)) for _ in range(readers)]
    for p in procs: p.start()
    peak = before
    end = time.time() + hold
    while time.time() < end:
        peak = max(peak, rss_mib())
        time.sleep(0.25)
    opened = rss_mib()
    # Streams the server closed for falling behind while all were open.
    behind = sum(1 for line in open(log) if "channel full" in line or "too far behind" in line)
    stop.set()
    results = [out.get() for _ in procs]
    for p in procs: p.join()
    stalled.close()
    time.sleep(settle)
    after = rss_mib()
    received, frames, cuts = (sum(r[i] for r in results) for i in range(3))
    size = received / frames / (1 << 20) if frames else 0
    print("%.1f %.1f %.1f %.1f %d %.1f %d %d" % (before, peak, opened, after, frames, size, behind, cuts))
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

echo "$(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg); $nodes nodes with a status, $readers readers" \
  "and 1 client that never reads, held ${hold}s, settle ${settle}s"
printf '%-4s %10s %10s %10s %10s %12s %8s %10s %14s %12s %s\n' run before peak open after after-before frames \
  'MiB/frame' 'closed behind' 'reader cuts' load
for run in $(seq 1 "$runs"); do
  if [ "$run" -gt 1 ]; then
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
  read -r before peak opened after frames size behind cuts < <(python3 "$work/streams.py" "$port" "$token" "$pid" \
    "$work/tavok.log" "$readers" "$hold" "$settle")
  printf '%-4s %8s M %8s M %8s M %8s M %10s M %8s %10s %14s %12s %s\n' "$run" "$before" "$peak" "$opened" "$after" \
    "$(awk -v a="$after" -v b="$before" 'BEGIN {printf "%.1f", a - b}')" "$frames" "$size" "$behind" "$cuts" \
    "$(cut -d' ' -f1 /proc/loadavg)"
done
