#!/usr/bin/python3
"""Crash soak of tessary-orchestrator against quor-server: the orchestrator
is killed (SIGKILL, or SIGINT in one round of four) at a random moment of an
`analyze` or an `analyze --force` run over a generated Rust and Ruby project.

After each kill a probe client commits small batches and gets them answered
ok; the server is then SIGKILLed and restarted, and every acknowledged probe
batch must be there (a bulk-load mode the killed run left armed would have
skipped their syncs). Then a plain `analyze` must run to its end and leave
the graph equal to that of a fresh full run (nodes by type and identity,
edges by endpoints and type; METRIC records, whose figures change from run
to run, left out).

Usage: orchestrator_crash_soak.py SERVER ORCHESTRATOR [--rounds N] [--seed S]
                                  [--files N] [--ruby] [--root DIR] [--keep]
Prints one summary line and exits 0 when nothing was lost.
"""
import argparse
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "server", "tests", "e2e"))
from qclient import Server  # noqa: E402

PROBE_BATCHES = 10


def write_project(root, files, ruby=False):
    """Rust modules that call each other (and, with `ruby`, Ruby files that
    require each other): enough work that a kill lands inside analysis,
    commits and packs. Ruby is left out by default: an incremental run's
    Ruby resolution adds IMPORTS_FROM edges that a full run does not make,
    so a graph after an incremental run never equals a full run's."""
    os.makedirs(os.path.join(root, "src"), exist_ok=True)
    os.makedirs(os.path.join(root, "lib"), exist_ok=True)
    os.makedirs(os.path.join(root, ".tessary"), exist_ok=True)
    with open(os.path.join(root, "tessary.config.yaml"), "w") as f:
        f.write('root: .\nauthority: soak/project\ninclude: ["src/**/*.rs"%s]\n' % (', "lib/**/*.rb"' if ruby else ""))
    for i in range(files):
        with open(os.path.join(root, "src", "m%d.rs" % i), "w") as f:
            f.write("pub struct S%d { v: i32 }\n" % i)
            f.write("impl S%d {\n" % i)
            for j in range(20):
                f.write("    pub fn f%d(&self, x: i32) -> i32 { self.v + x + helper%d(x) }\n" % (j, j))
            f.write("}\n")
            for j in range(20):
                f.write("fn helper%d(x: i32) -> i32 { x * %d }\n" % (j, j + 1))
        with open(os.path.join(root, "lib", "r%d.rb" % i), "w") as f:
            if i > 0:
                f.write("require_relative 'r%d'\n" % (i - 1))
            f.write("module R%d\n  class C%d\n" % (i, i))
            for j in range(10):
                f.write("    def m%d(x)\n      x + %d\n    end\n" % (j, j))
            f.write("  end\nend\n")


def touch_some(rng, root):
    """Moves the times of a few files, their text unchanged."""
    names = []
    for sub in ("src", "lib"):
        names += [os.path.join(root, sub, n) for n in os.listdir(os.path.join(root, sub))]
    for path in rng.sample(names, k=min(len(names), rng.randint(0, 5))):
        now = time.time_ns() + rng.randint(1, 10**9)
        os.utime(path, ns=(now, now))


def fingerprint(server):
    client = server.client()
    assert client.request("openDatabase", name="default", mode="rw").get("ok") is not False
    counts = client.request("countNodesByType")["counts"]
    nodes = set()
    for node_type in counts:
        if node_type == "METRIC":
            continue
        reply = client.request("findByType", nodeType=node_type)
        nodes.update((node_type, i) for i in reply["ids"])
    edges = set()
    for e in client.request("getAllEdges")["edges"]:
        if "#METRIC" in e["src"] or "#METRIC" in e["dst"]:
            continue
        edges.add((e["src"], e["dst"], e["edgeType"]))
    client.close()
    return nodes, edges


def run_analyze(orchestrator, config, socket, force, log):
    args = [orchestrator, "analyze", "--config", config, "--socket", socket, "--jobs", "4"]
    if force:
        args.append("--force")
    return subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)


def probe(server, round_no):
    """Commits PROBE_BATCHES batches answered ok; returns their files."""
    client = server.client()
    client.request("openDatabase", name="default", mode="rw")
    files = []
    for b in range(PROBE_BATCHES):
        name = "__probe/r%d/b%d" % (round_no, b)
        nodes = [{"id": "probe:%d:%d:%d" % (round_no, b, k), "nodeType": "PROBE", "name": "p%d" % k, "file": name}
                 for k in range(5)]
        reply = client.request("commitBatch", changedFiles=[name], nodes=nodes, edges=[])
        if reply.get("ok") is True:
            files.append(name)
    client.close()
    return files


def probes_kept(server, files):
    client = server.client()
    client.request("openDatabase", name="default", mode="rw")
    lost = 0
    for name in files:
        reply = client.request("queryNodesByFile", file=name)
        found = reply.get("nodes", [])
        if len(found) != 5:
            lost += 1
    # The probes leave the graph again, so the fingerprint stays comparable.
    for name in files:
        client.request("commitBatch", changedFiles=[name], nodes=[], edges=[])
    client.close()
    return lost


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("server")
    ap.add_argument("orchestrator")
    ap.add_argument("--rounds", type=int, default=50)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--files", type=int, default=150)
    ap.add_argument("--ruby", action="store_true", help="analyse Ruby files too")
    ap.add_argument("--root", help="work directory (default: a new one under /tmp)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()
    rng = random.Random(args.seed)
    root = args.root or tempfile.mkdtemp(prefix="osoak", dir="/tmp")
    project = os.path.join(root, "project")
    config = os.path.join(project, "tessary.config.yaml")
    write_project(project, args.files, args.ruby)
    server = Server(args.server, root=root)
    log_path = os.path.join(root, "orchestrator.log")
    log = open(log_path, "ab")
    lost_probes = mismatches = failed_runs = 0
    try:
        server.start()
        started = time.time()
        if run_analyze(args.orchestrator, config, server.sock, True, log).wait() != 0:
            raise RuntimeError("the reference run failed; see " + log_path)
        full_secs = time.time() - started
        reference = fingerprint(server)
        for round_no in range(1, args.rounds + 1):
            touch_some(rng, project)
            force = rng.random() < 0.5
            run = run_analyze(args.orchestrator, config, server.sock, force, log)
            time.sleep(rng.uniform(0, full_secs))
            sig = signal.SIGINT if rng.random() < 0.25 else signal.SIGKILL
            if run.poll() is None:
                run.send_signal(sig)
            try:
                run.wait(timeout=60)
            except subprocess.TimeoutExpired:
                run.kill()
                run.wait()
                failed_runs += 1
            files = probe(server, round_no)
            server.kill()
            server.start()
            lost_probes += probes_kept(server, files)
            if run_analyze(args.orchestrator, config, server.sock, False, log).wait() != 0:
                failed_runs += 1
            now = fingerprint(server)
            if now != reference:
                mismatches += 1
                for name, have, want in (("nodes", now[0], reference[0]), ("edges", now[1], reference[1])):
                    extra, missing = sorted(have - want)[:5], sorted(want - have)[:5]
                    if extra or missing:
                        print("round %d (%s): %s extra %d %s, missing %d %s" % (
                            round_no, "--force" if force else "plain", name, len(have - want), extra,
                            len(want - have), missing), flush=True)
            if round_no % 10 == 0:
                print("round %d: %d probe batches lost, %d graphs unlike the full run's, %d failed runs"
                      % (round_no, lost_probes, mismatches, failed_runs), flush=True)
    finally:
        log.close()
        server.kill()
        if not args.keep and lost_probes == mismatches == failed_runs == 0:
            shutil.rmtree(root, ignore_errors=True)
    print("orchestrator crash soak: %d rounds, %d probe batches lost, %d graphs unlike a fresh full run's, "
          "%d failed runs%s" % (args.rounds, lost_probes, mismatches, failed_runs,
                                "" if lost_probes == mismatches == failed_runs == 0 else " (work directory " + root + ")"))
    return 0 if lost_probes == mismatches == failed_runs == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
