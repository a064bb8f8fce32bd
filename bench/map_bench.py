#!/usr/bin/python3
"""The code map at scale: a generated graph of N laid-out symbols (50 per
file, 20 files per folder, each file a compact block of cells, folder and
file regions, one CALLS edge per symbol) committed to a fresh quor-server,
then timed:
  - server side: the first byte and the whole of the default graph stream
    (cold after the commit, then cached), /api/stats right after a commit
    of one node and after one of a twentieth of the symbols rewritten,
    and the server's peak resident memory while CLIENTS clients fetch the
    default stream at once;
  - in headless Chromium: the time from opening /ui to the full map drawn,
    and the frames per second of a scripted pan and zoom measured by the page
    itself (its requestAnimationFrame callbacks).
Beside them, as a baseline from the same run: reading the same stream body
with no parsing.

Usage: bench/map_bench.py [--nodes N] [--clients N] [--build build/release] [--no-browser]
"""
import argparse
import asyncio
import http.client
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "server", "tests", "http"))
import qclient  # noqa: E402
from browser_test import start_chromium, with_tab  # noqa: E402
from http_e2e_test import http_port  # noqa: E402


def meta(**m):
    return json.dumps(m, separators=(",", ":"))


def generate(n):
    """Batches of (nodes, edges) for n symbols."""
    per_file, files_per_folder = 50, 20
    folders = (n + per_file * files_per_folder - 1) // (per_file * files_per_folder)
    side = max(1, int(folders ** 0.5 + 0.999))
    batch_nodes, batch_edges = [], []
    src = meta(_source="layout-pack")
    made = 0
    for f in range(folders):
        fx, fy = f % side, f // side
        folder_id = "REGION::0::pkg%d" % f
        batch_nodes.append({"id": folder_id, "nodeType": "REGION", "name": "pkg%d" % f,
                            "file": "<virtual>/layout-pack/pkg%d" % f,
                            "metadata": meta(_source="layout-pack", depth=0, path="pkg%d" % f, kind="folder",
                                             name="pkg%d" % f)})
        for k in range(files_per_folder):
            if made >= n:
                break
            path = "pkg%d/file%d.rs" % (f, k)
            file_id = "REGION::1::" + path
            batch_nodes.append({"id": file_id, "nodeType": "REGION", "name": "file%d.rs" % k,
                                "file": "<virtual>/layout-pack/" + path,
                                "metadata": meta(_source="layout-pack", depth=1, path=path, kind="file",
                                                 name="file%d.rs" % k)})
            batch_edges.append({"src": folder_id, "dst": file_id, "edgeType": "CONTAINS", "metadata": src})
            kx, ky = k % 5, k // 5
            for i in range(min(per_file, n - made)):
                made += 1
                nid = str(made)
                col = fx * 46 + kx * 9 + i % 8
                row = fy * 36 + ky * 8 + i // 8
                q, r = col, row - (col - (col & 1)) // 2
                batch_nodes.append({"id": nid, "nodeType": "FUNCTION", "name": "fn_%d_%d_%d" % (f, k, i), "file": path,
                                    "metadata": meta(line=i * 3 + 1)})
                batch_edges.append({"src": file_id, "dst": nid, "edgeType": "CONTAINS", "metadata": src})
                batch_edges.append({"src": nid, "dst": "HEX::%d,%d" % (q, r), "edgeType": "LAYOUT_POSITION",
                                    "metadata": meta(_source="layout-pack", q=q, r=r,
                                                     committed_at="2026-01-01T00:00:00Z")})
                if i > 0:
                    batch_edges.append({"src": nid, "dst": str(made - 1), "edgeType": "CALLS"})
                if len(batch_nodes) >= 20000:
                    yield batch_nodes, batch_edges
                    batch_nodes, batch_edges = [], []
    if batch_nodes or batch_edges:
        yield batch_nodes, batch_edges


def timed_get(port, path, head_ms=None):
    """(ms to the first body byte, ms in all, bytes); head_ms, a list, gets
    the ms to the status line and headers."""
    t0 = time.monotonic()
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    conn.request("GET", path)
    r = conn.getresponse()
    if head_ms is not None:
        head_ms.append(round((time.monotonic() - t0) * 1000))
    first = r.read(1)
    t1 = time.monotonic()
    rest = r.read()
    t2 = time.monotonic()
    conn.close()
    return round((t1 - t0) * 1000), round((t2 - t0) * 1000), len(first) + len(rest)


def rss_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0


def concurrent_fetch(port, clients, pid):
    peak = [rss_mib(pid)]
    done = threading.Event()

    def watch():
        while not done.is_set():
            peak[0] = max(peak[0], rss_mib(pid))
            time.sleep(0.05)

    def one():
        timed_get(port, "/api/graph-stream?noEdges=1&noExcluded=1&maxNodes=500000")

    w = threading.Thread(target=watch)
    w.start()
    t0 = time.monotonic()
    threads = [threading.Thread(target=one) for _ in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    w.join()
    return round(peak[0]), round((time.monotonic() - t0) * 1000)


async def browser(tab, port):
    t0 = time.monotonic()
    await tab.open("http://127.0.0.1:%d/ui/" % port)
    await tab.wait_for("window.quorMap && window.quorMap.ready && true", "the map")
    await tab.eval("window.quorMap.ready.then(() => true)")
    first_map = round((time.monotonic() - t0) * 1000)
    page_ms = await tab.eval("Math.round(window.quorMap.state.firstDrawMs)")
    cells = int(await tab.eval("document.body.dataset.cells"))
    await asyncio.sleep(0.5)
    fps = await tab.eval("window.quorMap.measureFps(3000)")
    fit_fps = await tab.eval("(async () => { const m = window.quorMap; m.view.moveTo({s: m.view.view.s * 6, "
                             "x: m.view.view.x * 6 - m.view.width * 2.5, y: m.view.view.y * 6 - m.view.height * 2.5}, 0);"
                             " await new Promise(r => setTimeout(r, 500)); return m.measureFps(3000); })()")
    return {"first_map_ms": first_map, "stream_and_draw_ms_in_page": page_ms, "cells": cells,
            "fps_whole_map": round(fps, 1), "fps_zoomed_in": round(fit_fps, 1)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100000)
    ap.add_argument("--clients", type=int, default=100)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build", "release"))
    ap.add_argument("--no-browser", action="store_true")
    args = ap.parse_args()
    binary = os.path.join(args.build, "server", "src", "bin", "quor-server")
    server = qclient.Server(binary)
    try:
        server.start(extra=["--http-port", "0"])
        port = http_port(server)
        client = server.client()
        t0 = time.monotonic()
        for nodes, edges in generate(args.nodes):
            qclient.commit(client, [], nodes, edges)
        client.request("flush")
        print("commit of %d symbols: %d ms" % (args.nodes, (time.monotonic() - t0) * 1000))
        view = "/api/graph-stream?noEdges=1&noExcluded=1&maxNodes=500000"
        head = []
        first, total, size = timed_get(port, view, head)
        print("default stream, cold: status and headers %d ms, first body byte %d ms, whole %d ms, %.1f MB"
              % (head[0], first, total, size / 1e6))
        first, total, size = timed_get(port, view)
        print("default stream, cached: first byte %d ms, whole %d ms (baseline: the same bytes read)" % (first, total))
        qclient.commit(client, ["extra.rs"], [qclient.node("extra", "FUNCTION", "extra", "extra.rs")], [])
        _, total, _ = timed_get(port, "/api/stats")
        print("stats right after a commit: %d ms" % total)
        _, total, _ = timed_get(port, "/api/stats")
        print("stats again: %d ms" % total)
        # A commit of many records: a twentieth of the symbols rewritten under
        # a new name (every tenth of them now a METHOD), with as many new
        # CALLS edges; the counts of the version after it must come as fast.
        many = max(1, args.nodes // 20)
        step = max(1, args.nodes // many)
        ids = range(1, args.nodes + 1, step)
        rewritten = [qclient.node(str(i), "METHOD" if (i // step) % 10 == 0 else "FUNCTION", "renamed_%d" % i,
                                  "pkg%d/file%d.rs" % ((i - 1) // 1000, (i - 1) // 50 % 20), metadata=meta(line=1))
                     for i in ids]
        calls = [qclient.edge(str(i), str(i % args.nodes + 1 + (1 if i % 50 else 0))) for i in ids]
        t0 = time.monotonic()
        qclient.commit(client, [], rewritten, calls)
        commit_ms = (time.monotonic() - t0) * 1000
        _, total, _ = timed_get(port, "/api/stats")
        print("stats right after a commit of %d records (the commit %d ms): %d ms"
              % (len(rewritten) + len(calls), commit_ms, total))
        _, total, _ = timed_get(port, "/api/stats")
        print("stats again: %d ms" % total)
        first, total, size = timed_get(port, "/api/edges")
        print("edge stream: first byte %d ms, whole %d ms, %.1f MB" % (first, total, size / 1e6))
        before = rss_mib(server.proc.pid)
        peak, ms = concurrent_fetch(port, args.clients, server.proc.pid)
        print("%d clients fetching the default stream at once: %d ms, peak RSS %d MiB (before: %d MiB)"
              % (args.clients, ms, peak, before))
        client.close()
        if not args.no_browser:
            profile = tempfile.mkdtemp(prefix="qchrome")
            chromium, devtools = start_chromium(profile)
            try:
                print("browser:", json.dumps(asyncio.run(with_tab(devtools, lambda tab: browser(tab, port)))))
            finally:
                chromium.kill()
                chromium.wait()
                shutil.rmtree(profile, ignore_errors=True)
        # The server's own account of its builds (which step took how long).
        for line in server.log().splitlines():
            if line.startswith(("[http] graph-stream", "[http] edge-lift", "[stream-cache]", "[http] tree build", "[http] TMP")):
                print("server:", line)
    finally:
        server.cleanup()


if __name__ == "__main__":
    main()
