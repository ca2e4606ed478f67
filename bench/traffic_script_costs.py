#!/usr/bin/env python3
"""Redis's own cost of each traffic script, per call, for one or more builds.

Runs each build's scripts against a Redis of its own, thousands of calls per
script in pipelines, with the keys and arguments the server sends them, and
reads Redis's INFO commandstats after each block of calls: the microseconds
per call of EVALSHA (or FCALL, for a build that loads its scripts as
functions), and the commands the script ran per call.

    traffic_script_costs.py CALLS ROUNDS BLOCK NAME=SOURCES=REDIS...
    traffic_script_costs.py --capture MONITOR_OUTPUT SOURCES

SOURCES is a directory holding, per script, "<name>.lua" (its source, as
EVAL takes it) or "<name>.fcall" (the name FCALL takes, the library loaded
already), for the names stage_once, stage_group, flush_pair and
subscription_traffic. REDIS is "host:port" or the path of a Unix socket.
The second form writes SOURCES from what a server sent Redis while MONITOR
recorded it: each script's first EVAL (after NOSCRIPT), told by its keys.

The builds take turns in blocks of BLOCK calls, the order turned at each
block, CALLS calls per figure and build in each of ROUNDS rounds (each
round starts from a state prepared anew). A busy host slows Redis for
seconds at a time, which would fall on one build's figure if each ran its
calls at once; blocks of a few milliseconds side by side see the same host.
Prints one line per figure and build: "<build> <figure> <median usec per
call of the rounds> <lowest> <highest> <commands per call> <median CPU
usec of Redis's main thread per call, or - when Redis is not on this host>
<median of the blocks' ratios to the first build's block beside them>
<their lower quartile> <their upper quartile>". The CPU time leaves out
what a busy host takes from Redis while a command runs, which the usec of
INFO commandstats count.

The state is the one the server keeps under traffic: 50 subscriptions on
20 nodes, every pair staged, moved once and staged again, the hours' sets
and the staging indexes marked, the days' sums built and the staged sums read, so each call takes the path it takes in
service (a pair raised with its staged sum, a move into an existing bucket
and day).
"""

import os
import socket
import sys
import time

SUBS = [1001 + i for i in range(50)]
NODES = [1 + i for i in range(20)]
STAGING_TTL = "86400"
WRITER_TTL = "3600"
BUCKET_TTL = str(49 * 3600)


class Redis:
    def __init__(self, where):
        if "/" in where:
            self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.sock.connect(where)
        else:
            host, port = where.rsplit(":", 1)
            self.sock = socket.create_connection((host, int(port)))
        self.buf = b""

    @staticmethod
    def encode(words):
        out = [b"*%d\r\n" % len(words)]
        for w in words:
            w = w if isinstance(w, bytes) else str(w).encode()
            out.append(b"$%d\r\n%s\r\n" % (len(w), w))
        return b"".join(out)

    def _line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("redis closed the connection")
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line

    def _exact(self, n):
        while len(self.buf) < n + 2:
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise EOFError("redis closed the connection")
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n + 2:]
        return data

    def reply(self):
        line = self._line()
        kind, rest = line[:1], line[1:]
        if kind == b"+":
            return rest.decode()
        if kind == b"-":
            return RuntimeError(rest.decode())
        if kind == b":":
            return int(rest)
        if kind == b"$":
            n = int(rest)
            return None if n < 0 else self._exact(n).decode("latin-1")
        if kind == b"*":
            n = int(rest)
            return None if n < 0 else [self.reply() for _ in range(n)]
        raise ValueError("unexpected reply " + repr(line))

    def pipeline(self, commands, chunk=500):
        out = []
        for i in range(0, len(commands), chunk):
            part = commands[i:i + chunk]
            self.sock.sendall(b"".join(self.encode(c) for c in part))
            out.extend(self.reply() for _ in part)
        return out

    def do(self, *words):
        r = self.pipeline([list(words)])[0]
        if isinstance(r, RuntimeError):
            raise r
        return r


class Scripts:
    """Calls a build's scripts by name, as EVALSHA or FCALL."""

    def __init__(self, redis, sources):
        self.calls = {}
        for name in ("stage_once", "stage_group", "flush_pair", "subscription_traffic"):
            lua = os.path.join(sources, name + ".lua")
            fcall = os.path.join(sources, name + ".fcall")
            if os.path.exists(lua):
                sha = redis.do("SCRIPT", "LOAD", open(lua, "rb").read())
                self.calls[name] = ("EVALSHA", sha)
            elif os.path.exists(fcall):
                self.calls[name] = ("FCALL", open(fcall).read().strip())
            else:
                raise SystemExit("no source for " + name + " in " + sources)

    def command(self, name, keys, args):
        verb, which = self.calls[name]
        return [verb, which, len(keys)] + list(keys) + list(args)

    def verb(self, name):
        return self.calls[name][0].lower()


def pair_key(node, sub):
    return "sub_traffic:%d:%d" % (node, sub)


def index_key(sub):
    return "sub_traffic_index:%d" % sub


class Bench:
    def __init__(self, redis, scripts):
        self.r = redis
        self.s = scripts
        self.seq = 0
        t = time.gmtime()
        self.day = time.strftime("%Y%m%d", t)
        self.yesterday = time.strftime("%Y%m%d", time.gmtime(time.time() - 86400))
        self.hh = time.strftime("%H", t)
        self.hour = self.day + self.hh
        self.pairs = [(n, s) for n in NODES for s in SUBS]
        self.pid = None
        self.cpu = None

    def next_seq(self):
        self.seq += 1
        return str(self.seq)

    def stage_once(self, node, sub, seq):
        key = pair_key(node, sub)
        return self.s.command("stage_once", [key, "sub_traffic:active", "sub_traffic_writer:bench", index_key(sub)],
                              ["1000", "5000", STAGING_TTL, key, seq, WRITER_TTL])

    def stage_group(self, pairs, seq):
        keys = ["sub_traffic:active", "sub_traffic_writer:bench-group"]
        args = [STAGING_TTL, WRITER_TTL, seq, str(int(time.time() * 1000) + 3600 * 1000)]
        for node, sub in pairs:
            keys += [pair_key(node, sub), index_key(sub)]
            args += ["1000", "5000"]
        return self.s.command("stage_group", keys, args)

    def flush_pair(self, node, sub):
        key = pair_key(node, sub)
        bucket = "sub_hourly:%s:%d:node:%d" % (self.hour, sub, node)
        return self.s.command("flush_pair",
                              [key, "sub_traffic:active", bucket, "sub_hourly:active:" + self.hour, index_key(sub)],
                              [key, bucket, STAGING_TTL, BUCKET_TTL, self.day, str(sub), "node", str(node), self.hh])

    def period_read(self, sub):
        return self.s.command("subscription_traffic",
                              ["sub_traffic_staged:%d" % sub, "sub_traffic_due:%d" % sub, index_key(sub)],
                              [str(sub), self.yesterday, self.day])

    def run(self, commands):
        for r in self.r.pipeline(commands):
            if isinstance(r, RuntimeError):
                raise SystemExit("a script failed: %s" % r)

    def prepare(self):
        self.r.do("FLUSHALL")
        # The hours' sets of the days read, marked as the server's first
        # restore of a day leaves them (a build that looks for the mark waits
        # for it; one that does not takes it for no bucket).
        self.run([["SADD", "sub_hourly:active:%s%02d" % (d, h), "whole"]
                  for d in (self.yesterday, self.day) for h in range(24)])
        # The subscriptions' staging indexes likewise, as the server's
        # restore leaves them (a build that looks for the mark waits for it;
        # one that does not takes it for a pair gone).
        self.run([["SADD", index_key(s), "whole"] for s in SUBS])
        # And the staging active set, as the server's first flush leaves it.
        self.run([["SADD", "sub_traffic:active", "whole"]])
        seq = self.next_seq()
        self.run([self.stage_once(n, s, seq) for n, s in self.pairs])
        self.run([self.period_read(s) for s in SUBS])
        self.run([self.flush_pair(n, s) for n, s in self.pairs])
        seq = self.next_seq()
        self.run([self.stage_once(n, s, seq) for n, s in self.pairs])
        self.run([self.period_read(s) for s in SUBS])

    def cpu_ns(self):
        """The CPU time of Redis's main thread so far (ns), when Redis runs
        on this host; None otherwise."""
        if self.pid is None:
            info = self.r.do("INFO", "server")
            pid = [l.split(":")[1] for l in info.splitlines() if l.startswith("process_id:")][0]
            self.pid = pid if os.path.exists("/proc/%s/schedstat" % pid) else ""
        if not self.pid:
            return None
        try:
            return int(open("/proc/%s/schedstat" % self.pid).read().split()[0])
        except OSError:
            return None

    def measure(self, verb, commands):
        """Runs the commands; Redis's usec per call of the script's verb,
        and the other commands per call (those the scripts ran); the CPU
        time of Redis's main thread per call goes to self.cpu."""
        self.r.do("CONFIG", "RESETSTAT")
        cpu0 = self.cpu_ns()
        self.run(commands)
        cpu1 = self.cpu_ns()
        self.cpu = None if cpu0 is None or cpu1 is None else (cpu1 - cpu0) / 1000.0 / len(commands)
        stats = {}
        for line in self.r.do("INFO", "commandstats").splitlines():
            if not line.startswith("cmdstat_"):
                continue
            name, fields = line[len("cmdstat_"):].split(":", 1)
            stats[name] = dict(f.split("=") for f in fields.split(","))
        mine = stats.get(verb, {"calls": "0", "usec": "0"})
        calls = int(mine["calls"])
        inner = sum(int(v["calls"]) for k, v in stats.items() if k not in (verb, "config", "info"))
        return int(mine["usec"]) / max(calls, 1), inner / max(calls, 1)

    def block(self, figure, n):
        """About n calls of one figure, as (the script's verb, the calls);
        what a call needs first (the pairs a move takes) is done here,
        outside the block measured."""
        if figure == "stage_once":
            # One call per pair, as the websocket buffer sends them.
            cmds = []
            while len(cmds) < n:
                seq = self.next_seq()
                cmds += [self.stage_once(p, s, seq) for p, s in self.pairs]
            return self.s.verb("stage_once"), cmds[:n]
        if figure.startswith("stage_group_"):
            # A REST report of one node naming k subscriptions.
            k = int(figure.rsplit("_", 1)[1])
            cmds = []
            while len(cmds) < max(n // k, 1):
                for node in NODES:
                    for first in range(0, len(SUBS) - k + 1, k):
                        cmds.append(self.stage_group([(node, s) for s in SUBS[first:first + k]], self.next_seq()))
            return self.s.verb("stage_group"), cmds[:max(n // k, 1)]
        if figure == "flush_pair":
            # Every pair moved, each with bytes to move.
            seq = self.next_seq()
            self.run([self.stage_once(p, s, seq) for p, s in self.pairs])
            return self.s.verb("flush_pair"), [self.flush_pair(p, s) for p, s in self.pairs]
        # The period read of a subscription's link (two days of buckets and
        # its staging).
        return self.s.verb("subscription_traffic"), [self.period_read(SUBS[i % len(SUBS)]) for i in range(n)]


FIGURES = ("stage_once", "stage_group_1", "stage_group_5", "stage_group_20", "flush_pair", "period_read")


def median(values):
    values = sorted(values)
    return values[len(values) // 2]


def unquote(text):
    """A MONITOR argument as the server got it (MONITOR escapes like C)."""
    out, i = bytearray(), 0
    simple = {"n": 10, "r": 13, "t": 9, "a": 7, "b": 8, '"': 34, "\\": 92}
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            n = text[i + 1]
            if n == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out.append(simple.get(n, ord(n)))
            i += 2
            continue
        out.extend(c.encode())
        i += 1
    return bytes(out)


def script_of(keys):
    """Which traffic script a call is, by its keys."""
    if len(keys) == 4 and keys[0].startswith(b"sub_traffic:") and keys[2].startswith(b"sub_traffic_writer:"):
        return "stage_once"
    if len(keys) >= 4 and keys[0] == b"sub_traffic:active" and keys[1].startswith(b"sub_traffic_writer:"):
        return "stage_group"
    if len(keys) == 5 and keys[2].startswith(b"sub_hourly:") and keys[3].startswith(b"sub_hourly:active:"):
        return "flush_pair"
    if len(keys) == 3 and keys[0].startswith(b"sub_traffic_staged:"):
        return "subscription_traffic"
    return None


def capture(monitor, out):
    """Writes the sources of the scripts that a server sent whole (EVAL)
    in a MONITOR capture to out/<name>.lua; fails naming those missing."""
    import re
    found = {}
    words = re.compile(r'"((?:[^"\\]|\\.)*)"')
    for line in open(monitor, encoding="latin-1"):
        if '"EVAL"' not in line[:80] and '"eval"' not in line[:80]:
            continue
        args = [unquote(w) for w in words.findall(line)]
        if len(args) < 3 or args[0].upper() != b"EVAL":
            continue
        n = int(args[2])
        name = script_of(args[3:3 + n])
        if name and name not in found:
            found[name] = args[1]
    for name, source in found.items():
        open(os.path.join(out, name + ".lua"), "wb").write(source)
    missing = [n for n in ("stage_once", "stage_group", "flush_pair", "subscription_traffic") if n not in found]
    if missing:
        raise SystemExit("not seen yet: " + ", ".join(missing))


def quartiles(values):
    values = sorted(values)
    return values[len(values) // 4], values[len(values) // 2], values[(3 * len(values)) // 4]


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--capture":
        return capture(sys.argv[2], sys.argv[3])
    if len(sys.argv) < 5:
        raise SystemExit(__doc__)
    calls, rounds, block = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
    builds = []
    for spec in sys.argv[4:]:
        name, sources, where = spec.split("=", 2)
        redis = Redis(where)
        redis.do("FLUSHALL")
        redis.do("SCRIPT", "FLUSH")
        builds.append((name, Bench(redis, Scripts(redis, sources))))
    usec = {}  # (build, figure) -> per round usec per call
    cpu = {}
    inner = {}
    ratios = {}  # (build, figure) -> per block ratio to the first build
    for r in range(rounds):
        for _, bench in builds:
            bench.prepare()
        for figure in FIGURES:
            sums = {name: [0.0, 0.0, 0.0, 0, True] for name, _ in builds}
            done = 0
            turn = 0
            while done < calls:
                order = builds if turn % 2 == 0 else builds[::-1]
                turn += 1
                seen = {}
                for name, bench in order:
                    verb, cmds = bench.block(figure, block)
                    u, i = bench.measure(verb, cmds)
                    seen[name] = u
                    t = sums[name]
                    t[0] += u * len(cmds)
                    t[1] += i * len(cmds)
                    if bench.cpu is None:
                        t[4] = False
                    else:
                        t[2] += bench.cpu * len(cmds)
                    t[3] += len(cmds)
                first = builds[0][0]
                for name, _ in builds:
                    ratios.setdefault((name, figure), []).append(seen[name] / seen[first])
                done = sums[first][3]
            for name, _ in builds:
                t = sums[name]
                usec.setdefault((name, figure), []).append(t[0] / t[3])
                inner[(name, figure)] = t[1] / t[3]
                if t[4]:
                    cpu.setdefault((name, figure), []).append(t[2] / t[3])
    for figure in FIGURES:
        for name, _ in builds:
            u = sorted(usec[(name, figure)])
            c = cpu.get((name, figure))
            q1, q2, q3 = quartiles(ratios[(name, figure)])
            print("%s %s %.2f %.2f %.2f %.1f %s %.3f %.3f %.3f" % (
                name, figure, median(u), u[0], u[-1], inner[(name, figure)],
                "%.2f" % median(c) if c else "-", q2, q1, q3))


if __name__ == "__main__":
    main()
