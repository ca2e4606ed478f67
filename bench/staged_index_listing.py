#!/usr/bin/env python3
"""What it costs Redis to build a subscription's staged sum from an index
without its mark, by the size of the staging active set: listed by the read
itself, or restored by the server first.

    staged_index_listing.py SCRIPTS REDIS [CALLS [ROUNDS [SIZES]]]

SCRIPTS is a build's folder of traffic scripts as Redis receives them
(<build>/internal/infrastructure/cache/lua), REDIS "host:port" or the path
of a Unix socket (a throwaway Redis: the script flushes it). SIZES is a
comma-separated list of how many other subscriptions' pairs the active set
holds (default 0,100,1000,10000).

The subscription has two nodes' pairs with staged bytes, in the active set
beside the others. Each call first drops the subscription's staged sum and
index (the index lost, the sum gone), then reads (subscription_traffic,
staging only). Per size the read runs twice over, its bound on the active
set it lists set in the loaded source: once above any size ("listed": one
call), once below every size ("restored": the read asks for the index's
restore, and this script does what the server's ledger does, the restore
script's begin and its hold of the active set, SSCAN pages of 500 with an
add per page holding the subscription's pairs, its end, then reads again;
the active set carries its mark, as a flush leaves it). A third line reads from a
marked index of the two pairs (a sum built as the server builds it once the
index is whole). Per line: Redis's usec per read in all (INFO commandstats,
every EVALSHA and SSCAN of it; median, lowest and highest of ROUNDS), the
Redis exchanges it took, and the usec per call of its costliest command
(median over the reads: the script alone where it lists; about what Redis
is held at once).
"""

import os
import random
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from traffic_script_costs import Redis, median  # noqa: E402

SUB = 42
ACTIVE = "sub_traffic:active"
INDEX = "sub_traffic_index:%d" % SUB
SUM = "sub_traffic_staged:%d" % SUB
DUE = "sub_traffic_due:%d" % SUB
TTL = "86400"
BOUND = re.compile(rb"(> tonumber\(')(\d+)('\))")


def pair(node, sub):
    return "sub_traffic:%d:%d" % (node, sub)


class Bench:
    def __init__(self, redis, scripts):
        self.r = redis
        self.sha = {}
        self.source = open(os.path.join(scripts, "subscription_traffic.lua"), "rb").read()
        # The bound is written into the script as a literal (the build puts
        # the keys' constants in as their values): its one comparison.
        if len(BOUND.findall(self.source)) != 1:
            raise SystemExit("this build's read does not list the active set")
        self.sha["hour_sets"] = redis.do("SCRIPT", "LOAD", open(os.path.join(scripts, "hour_sets.lua"), "rb").read())

    def bound(self, most):
        """The read, with its bound on the active set it lists set to most."""
        source = BOUND.sub(lambda m: m.group(1) + str(most).encode() + m.group(3), self.source)
        self.sha["subscription_traffic"] = self.r.do("SCRIPT", "LOAD", source)

    def read(self):
        return ["EVALSHA", self.sha["subscription_traffic"], 3, SUM, DUE, INDEX, str(SUB)]

    def prepare(self, size):
        own = [pair(7, SUB), pair(8, SUB)]
        cmds = [["FLUSHALL"]] + [["HSET", k, "upload", "100", "download", "10"] for k in own]
        # The active set marked, as the server's first flush leaves it: a
        # read lists no index whole from one without its mark.
        cmds.append(["SADD", ACTIVE, "whole"] + own)
        others = [pair(1000 + i, 10000 + i % 997) for i in range(size)]
        for i in range(0, len(others), 1000):
            cmds.append(["SADD", ACTIVE] + others[i:i + 1000])
        self.r.pipeline(cmds)

    def restore(self):
        """The ledger's restore of the index: its Redis exchanges."""
        token = "restoring:bench%08x" % random.getrandbits(32)
        sha = self.sha["hour_sets"]
        self.r.do("EVALSHA", sha, 1, INDEX, "begin", token, TTL)
        # The active set held by the token while it is listed.
        if self.r.do("EVALSHA", sha, 1, ACTIVE, "hold", token) != 1:
            raise SystemExit("the active set lacks its mark")
        exchanges, cursor = 2, "0"
        while True:
            cursor, members = self.r.do("SSCAN", ACTIVE, cursor, "COUNT", "500")
            exchanges += 1
            mine = [m for m in members if m.endswith(":%d" % SUB) and m.count(":") == 2]
            if mine:
                self.r.do("EVALSHA", sha, 1, INDEX, "add", token, TTL, *mine)
                exchanges += 1
            if cursor == "0":
                break
        self.r.do("EVALSHA", sha, 2, ACTIVE, INDEX, "end", token, "held")
        return exchanges + 1

    def stats(self):
        out = {}
        for line in self.r.do("INFO", "commandstats").splitlines():
            if line.startswith("cmdstat_"):
                name, fields = line[len("cmdstat_"):].split(":", 1)
                out[name] = dict(f.split("=") for f in fields.split(","))
        return out

    def measure(self, size, calls, marked=False):
        self.prepare(size)
        if marked:
            self.r.do("SADD", INDEX, "whole", pair(7, SUB), pair(8, SUB))
        reset = ["DEL", SUM, DUE] if marked else ["DEL", SUM, DUE, INDEX]
        usec, exchanges, longest = 0.0, 0, []
        for _ in range(calls):
            self.r.pipeline([reset])
            self.r.do("CONFIG", "RESETSTAT")
            answer = self.r.pipeline([self.read()])[0]
            exchanges += 1
            if isinstance(answer, RuntimeError):
                if not str(answer).startswith("RESTORE "):
                    raise SystemExit("the read failed: %s" % answer)
                exchanges += self.restore()
                answer = self.r.pipeline([self.read()])[0]
                exchanges += 1
                if isinstance(answer, RuntimeError):
                    raise SystemExit("the read failed again: %s" % answer)
            if answer[0] != "200":
                raise SystemExit("the read counted %s, not 200" % answer[0])
            s = self.stats()
            usec += sum(int(s[v]["usec"]) for v in ("evalsha", "sscan") if v in s)
            longest.append(max(float(s[v]["usec_per_call"]) for v in ("evalsha", "sscan") if v in s))
        return usec / calls, exchanges / calls, median(longest)


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    redis = Redis(sys.argv[2])
    calls = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 5
    sizes = [int(s) for s in (sys.argv[5] if len(sys.argv) > 5 else "0,100,1000,10000").split(",")]
    bench = Bench(redis, sys.argv[1])
    print("%-34s %10s %8s %8s %9s %9s" % ("figure", "usec/read", "low", "high", "exchanges", "max/cmd"))
    for size in sizes:
        for label, most in (("listed, %d others" % size, 10 ** 9), ("restored, %d others" % size, -1)):
            bench.bound(most)
            runs = [bench.measure(size, calls) for _ in range(rounds)]
            usecs = sorted(r[0] for r in runs)
            print("%-34s %10.1f %8.1f %8.1f %9.2f %9.1f" % (label, median(usecs), usecs[0], usecs[-1],
                                                            median([r[1] for r in runs]),
                                                            median([r[2] for r in runs])))
    runs = [bench.measure(0, calls, marked=True) for _ in range(rounds)]
    usecs = sorted(r[0] for r in runs)
    print("%-34s %10.1f %8.1f %8.1f %9.2f %9.1f" % ("marked index of the two pairs", median(usecs), usecs[0],
                                                    usecs[-1], median([r[1] for r in runs]),
                                                    median([r[2] for r in runs])))

if __name__ == "__main__":
    main()
