#!/usr/bin/python3
"""A soak of mixed load on one quor-server: several socket clients commit,
query and derive while HTTP clients fetch the map's streams, statistics and
node details, for a bounded number of rounds. The server's resident memory
is sampled all along (once per socket round, about ten times a second);
after the warm-up (the first quarter of the rounds) every sample must stay
within +-10 % of the level at the warm-up's end (the median of the warm-up's
last tenth of samples), so that a slow steady growth fails too.

Single samples catch the server between requests and in the middle of
them: a view build holds its tables and body for a tenth of a second, so
the heap in use alone moves by a third within a second. Beside the verdict
the script reports the medians of each second and of each tenth of the run
after warm-up against the same level, which tell the trend (growth) from
that motion; they do not change the verdict.

The memory judged is the server's own: its anonymous resident pages (heap,
stacks, private mappings). The pages of the store's segment files that the
server maps are page cache, shared with the kernel's cache of the files and
dropped by it under pressure; their amount follows the size of the store on
disk (level-0 segments pile up between merges), not the server. They are
reported apart, with the files' size on disk and what stays mapped of
segment files already deleted, so that mappings that outlive their files
show.

Each socket client owns its own files: a round of it commits one file of
NODES_PER_FILE functions with CALLS edges (replacing that file's previous
contents after the first pass over its files, so the graph stops growing
once every file was written), then runs a node query, a point read, a Cypher
query, a Datalog query and, every fourth round, a materialisation. Each HTTP
client alternates the default graph stream, a per-request view with edges,
the edge stream, /api/stats and /api/node/{id}.

Usage: bench/soak_mixed.py [--rounds N] [--clients N] [--http-clients N]
                           [--files N] [--no-derive] [--build build/release]
                           [--samples FILE]
Exit status 0 when memory stayed flat, 1 when it did not or a request failed.
"""
import argparse
import http.client
import os
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests", "http"))
import qclient  # noqa: E402
from http_e2e_test import http_port  # noqa: E402

NODES_PER_FILE = 200
MAT = ('@materialize(edge_type = "SOAK_REACHES")\n'
       'soak_reaches(X, Z) :- edge(X, Y, "CALLS"), edge(Y, Z, "CALLS"), node(X, "MODULE").')


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def rss_parts(pid):
    """(anonymous, file-backed) resident MiB: mapped segment files count in the latter."""
    parts = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(("RssAnon:", "RssFile:")):
                parts[line.split(":")[0]] = int(line.split()[1]) / 1024
    return parts.get("RssAnon", 0.0), parts.get("RssFile", 0.0)


def own_mib(pid):
    """The server's own resident memory in MiB: its anonymous pages."""
    return rss_parts(pid)[0]


def mapped_segments_mib(pid):
    """(resident MiB of mapped segment files, of which of deleted ones)."""
    mapped = deleted = 0
    name = None
    with open("/proc/%d/smaps" % pid) as f:
        for line in f:
            head = line.split(None, 5)
            if len(head) >= 5 and "-" in head[0] and not head[0].endswith(":"):
                name = head[5].strip() if len(head) == 6 else ""
                if "/segments/" not in name or ".seg" not in name:
                    name = None
            elif name is not None and line.startswith("Rss:"):
                kib = int(line.split()[1])
                mapped += kib
                if name.endswith("(deleted)"):
                    deleted += kib
    return mapped / 1024, deleted / 1024


def segment_mib(db):
    """Bytes of the store's segment files, in MiB: the mapped part of the
    resident memory follows them, so their growth on a graph of constant
    size is the store's, not the server's heap."""
    total = 0
    for root, _, names in os.walk(os.path.join(db, "segments")):
        for name in names:
            if name.endswith(".seg"):
                try:
                    total += os.path.getsize(os.path.join(root, name))
                except OSError:
                    pass  # collected between the listing and the stat
    return total / (1 << 20)


def file_batch(client_no, file_no, generation):
    path = "soak/c%d/f%d.rs" % (client_no, file_no)
    base = "c%d_f%d_" % (client_no, file_no)
    nodes = [qclient.node(base + "mod", "MODULE", "f%d" % file_no, path)]
    edges = []
    for i in range(NODES_PER_FILE):
        nid = base + str(i)
        nodes.append(qclient.node(nid, "FUNCTION", "fn_%d_%d" % (i, generation), path,
                                  metadata='{"line":%d,"gen":%d}' % (i + 1, generation)))
        edges.append(qclient.edge(base + "mod" if i == 0 else base + str(i - 1), nid))
    return path, nodes, edges


class Failures:
    def __init__(self):
        self.lock = threading.Lock()
        self.items = []

    def add(self, what):
        with self.lock:
            self.items.append(what)


def socket_client(server, client_no, rounds, files, counts, failures, progress, derive):
    c = server.client()
    try:
        for rnd in range(rounds):
            file_no = rnd % files
            path, nodes, edges = file_batch(client_no, file_no, rnd // files)
            reply = c.request("commitBatch", changedFiles=[path], nodes=nodes, edges=edges)
            if reply.get("ok") is not True:
                failures.add(("commitBatch", reply))
            some = "c%d_f%d_%d" % (client_no, file_no, rnd % NODES_PER_FILE)
            checks = [
                ("queryNodesByFile", {"file": path}, "nodes"),
                ("getNode", {"id": some}, "node"),
                ("queryNodes", {"query": {"nodeType": "MODULE"}}, "nodes"),
                ("cypherQuery", {"query": "MATCH (a)-[:CALLS]->(b) WHERE a.file = '%s' RETURN count(b)" % path},
                 None),
                ("datalogQuery", {"query": 'node(X, "MODULE"), attr(X, "file", "%s")' % path}, "results"),
            ]
            if rnd % 4 == 3 and derive:
                checks.append(("materializeDatalog", {"source": MAT}, None))
            for cmd, fields, key in checks:
                r = c.request(cmd, **fields)
                if "error" in r or (key and key not in r):
                    failures.add((cmd, str(r)[:300]))
            counts[client_no] = rnd + 1
            progress()
    finally:
        c.close()


def http_client(port, client_no, stop, counts, failures):
    paths = ["/api/graph-stream?noEdges=1&noExcluded=1&maxNodes=500000",
             "/api/graph-stream?maxNodes=20000",
             "/api/edges?maxNodes=20000",
             "/api/stats",
             "/api/node/c0_f0_1"]
    n = 0
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    while not stop.is_set():
        path = paths[(n + client_no) % len(paths)]
        try:
            conn.request("GET", path)
            r = conn.getresponse()
            body = r.read()
            if r.status != 200 or not body:
                failures.add(("GET " + path, r.status, body[:200]))
        except (OSError, http.client.HTTPException) as e:
            failures.add(("GET " + path, repr(e)))
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
        n += 1
        counts[client_no] = n
    conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=240, help="rounds of each socket client")
    ap.add_argument("--clients", type=int, default=4, help="socket clients")
    ap.add_argument("--http-clients", type=int, default=4)
    ap.add_argument("--files", type=int, default=40, help="files of each socket client")
    ap.add_argument("--no-derive", action="store_true", help="leave the materialisations out")
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    ap.add_argument("--samples", help="write every sample (seconds, rounds done, own MiB) to this file")
    args = ap.parse_args()
    binary = os.path.join(args.build, "server", "src", "bin", "quor-server")
    server = qclient.Server(binary)
    failures = Failures()
    samples = []  # (rounds done over all socket clients, own resident MiB, seconds since the start)
    try:
        server.start(extra=["--http-port", "0"])
        port = http_port(server)
        pid = server.proc.pid
        socket_counts = [0] * args.clients
        http_counts = [0] * args.http_clients
        lock = threading.Lock()
        t0 = time.monotonic()

        def progress():
            with lock:
                samples.append((sum(socket_counts), own_mib(pid), time.monotonic() - t0))

        stop = threading.Event()
        https = [threading.Thread(target=http_client, args=(port, i, stop, http_counts, failures))
                 for i in range(args.http_clients)]
        sockets = [threading.Thread(target=socket_client,
                                    args=(server, i, args.rounds, args.files, socket_counts, failures, progress,
                                          not args.no_derive))
                   for i in range(args.clients)]
        for t in https + sockets:
            t.start()
        # The graph's size beside the memory, so that growth of the data
        # can be told from growth of the server.
        watcher = server.client()
        while any(t.is_alive() for t in sockets):
            nodes = watcher.request("nodeCount").get("count")
            edges = watcher.request("edgeCount").get("count")
            anon, mapped = rss_parts(pid)
            segments, deleted = mapped_segments_mib(pid)
            print("  rounds %d: RSS %.0f MiB (anonymous %.0f, files %.0f, of them segments %.0f, deleted ones %.1f),"
                  " %s nodes, %s edges, segment files %.0f MiB"
                  % (sum(socket_counts), rss_mib(pid), anon, mapped, segments, deleted, nodes, edges,
                     segment_mib(server.db)), flush=True)
            # Ten seconds between reports, also once some clients are done.
            alive = [t for t in sockets if t.is_alive()]
            if alive:
                alive[0].join(timeout=10)
        watcher.close()
        for t in sockets:
            t.join()
        stop.set()
        for t in https:
            t.join()
        elapsed = time.monotonic() - t0
        total = args.rounds * args.clients
        after = [rss for done, rss, _ in samples if done > total // 4]
        quarter = [rss for done, rss, _ in samples if done <= total // 4]
        level = statistics.median(quarter[-max(1, len(quarter) // 10):])
        low, high = min(after), max(after)
        requests = sum(http_counts)
        socket_requests = total * 6 + (0 if args.no_derive else total // 4)
        print("soak: %d socket clients x %d rounds (%d requests), %d HTTP clients (%d requests), %.0f s"
              % (args.clients, args.rounds, socket_requests, args.http_clients, requests, elapsed))
        print("own MiB during warm-up: %.0f .. %.0f, at its end %.0f" % (min(quarter), max(quarter), level))
        print("own MiB after warm-up: min %.0f (%+.1f %%), max %.0f (%+.1f %%), last %.0f (%+.1f %%)"
              % (low, (low / level - 1) * 100, high, (high / level - 1) * 100, after[-1],
                 (after[-1] / level - 1) * 100))
        tenths = [statistics.median(after[len(after) * k // 10:len(after) * (k + 1) // 10] or after[-1:])
                  for k in range(10)]
        print("own MiB, median of each tenth of the run after warm-up: " + " ".join("%.0f" % r for r in tenths)
              + " (%+.1f .. %+.1f %%)" % ((min(tenths) / level - 1) * 100, (max(tenths) / level - 1) * 100))
        by_second = {}
        for done, rss, at in samples:
            if done > total // 4:
                by_second.setdefault(int(at), []).append(rss)
        seconds = [statistics.median(v) for _, v in sorted(by_second.items())]
        print("own MiB, median of each second after warm-up: min %.0f (%+.1f %%), max %.0f (%+.1f %%)"
              % (min(seconds), (min(seconds) / level - 1) * 100, max(seconds), (max(seconds) / level - 1) * 100))
        segments, deleted = mapped_segments_mib(pid)
        print("at the end: RSS %.0f MiB, mapped segment files %.0f MiB (deleted ones %.1f), on disk %.0f MiB"
              % (rss_mib(pid), segments, deleted, segment_mib(server.db)))
        flat = high <= level * 1.10 and low >= level * 0.90
        print("failures: %d" % len(failures.items))
        for f in failures.items[:10]:
            print("  ", f)
        print("memory flat within +-10 %%: %s" % ("yes" if flat else "NO"))
        ok = flat and not failures.items
        if args.samples:
            with open(args.samples, "w") as out:
                for done, rss, at in samples:
                    out.write("%.3f %d %.1f\n" % (at, done, rss))
    finally:
        server.cleanup()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
