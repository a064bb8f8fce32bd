#!/usr/bin/python3
"""Crash soak of quor-server: the real binary on a disk database, killed with
SIGKILL at random moments while it works, checked after every restart.

Four committing clients own disjoint files; each commits a file (1 to
--max-nodes nodes, edges inside the file and into other clients' files),
deletes one (an empty commit) or commits it again. A fifth client runs
compactions, flushes and snapshot commands; the committers pause while it
sends a command that needs the database alone (continuous commits would
keep it waiting) and queue behind it. Each round ends with a SIGKILL:
at a random moment, or while an endBulkLoad, a compaction or a durable clear
is under way. After every restart each file must hold exactly one whole batch:
the last one answered ok, or one whose answer the kill cut off (an error reply
under fault injection counts as no answer). Nodes and edges are compared with
the clients' own model; the store must open every time without help.

With --faults, every third round runs with an interposed library that makes
writes and fsyncs of the database's files fail (ENOSPC, EIO) at random: those
requests must be answered with errors, and nothing answered ok may be lost.

Usage: crash_soak.py SERVER_BINARY [--kills N] [--seed S] [--max-nodes N]
                     [--faults LIBRARY] [--root DIR] [--keep]
Prints one summary line and exits 0 when nothing was lost.
"""
import argparse
import os
import random
import shutil
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from qclient import Server  # noqa: E402

CLIENTS = 4
FILES_PER_CLIENT = 12
ID_SPAN = 100_000  # node ids of file f lie in [f * ID_SPAN, (f + 1) * ID_SPAN)
EDGE_TYPES = ("CALLS", "REFS", "CONTAINS")
FAULT_ROUND_EVERY = 3


class Batch:
    """One commit of one file: its nodes and edges exactly as sent."""

    def __init__(self, version, nodes, edges):
        self.version = version
        self.nodes = nodes  # {id: (nodeType, name, metadata)}
        self.edges = edges  # set of (src, dst, edgeType)


EMPTY = Batch(0, {}, set())


class Model:
    """What the clients know: per file the last batch answered ok and the
    batches sent since whose answer never came (or was an error)."""

    def __init__(self, files):
        self.lock = threading.Lock()
        self.acked = {f: EMPTY for f in files}
        self.unsure = {f: [] for f in files}
        self.clear_unsure = False  # a clear was sent and not answered ok
        self.acks = 0
        self.error_replies = 0

    def candidates(self, f):
        return [self.acked[f]] + self.unsure[f] + ([EMPTY] if self.clear_unsure else [])


def file_name(fid):
    return "c%d/f%02d.py" % (fid // FILES_PER_CLIENT, fid % FILES_PER_CLIENT)


def make_batch(rng, fid, version, max_nodes, all_files):
    """A batch for file fid: a contiguous id range (overlapping earlier
    versions of the file), every node stamped with the batch's version,
    edges within the file and across to ids of other files."""
    n = rng.randint(1, max_nodes)
    start = rng.randint(0, ID_SPAN - n - 1)
    base = fid * ID_SPAN + start
    ids = list(range(base, base + n))
    nodes = {}
    for k, nid in enumerate(ids):
        nodes[nid] = ("FUNCTION" if k % 5 else "CLASS", "v%d_%d" % (version, k), '{"k":%d,"v":%d}' % (k, version))
    edges = set()
    for _ in range(rng.randint(0, n)):
        edges.add((rng.choice(ids), rng.choice(ids), rng.choice(EDGE_TYPES)))
    for _ in range(rng.randint(0, min(20, n))):
        other = rng.choice(all_files)
        edges.add((rng.choice(ids), other * ID_SPAN + rng.randint(0, ID_SPAN - 1), "IMPORTS_FROM"))
    return Batch(version, nodes, edges)


def wire(f, batch):
    nodes = [{"id": str(nid), "nodeType": t, "name": name, "file": f, "metadata": meta}
             for nid, (t, name, meta) in batch.nodes.items()]
    edges = [{"src": str(s), "dst": str(d), "edgeType": t} for s, d, t in batch.edges]
    return nodes, edges


class Round:
    """Shared state of one round between its client threads."""

    def __init__(self, server, model, rng_seed, max_nodes, mode):
        self.server = server
        self.model = model
        self.seed = rng_seed
        self.max_nodes = max_nodes
        self.mode = mode
        self.stop = threading.Event()
        self.quiet = threading.Event()  # committers pause (for a clear)
        self.idle = [threading.Event() for _ in range(CLIENTS)]
        self.special_sent = threading.Event()  # the request to kill under was sent
        self.special_done = threading.Event()  # and answered
        self.versions = None
        self.failures = []
        self.maintenance = {"errors": 0}


def committer(rnd, k, next_version):
    rng = random.Random(rnd.seed * 31 + k)
    model = rnd.model
    own = list(range(k * FILES_PER_CLIENT, (k + 1) * FILES_PER_CLIENT))
    everyone = list(range(CLIENTS * FILES_PER_CLIENT))
    try:
        c = rnd.server.client(hello=None)
    except OSError:
        rnd.idle[k].set()
        return
    try:
        while not rnd.stop.is_set():
            # Cleared before the look at quiet, so that a pause never takes a
            # stale idle flag for this client's consent.
            rnd.idle[k].clear()
            if rnd.quiet.is_set():
                rnd.idle[k].set()
                time.sleep(0.002)
                continue
            fid = rng.choice(own)
            f = file_name(fid)
            version = next_version()
            batch = EMPTY if rng.random() < 0.15 else make_batch(rng, fid, version, rnd.max_nodes, everyone)
            nodes, edges = wire(f, batch)
            with model.lock:
                model.unsure[f].append(batch)
            reply = c.request("commitBatch", changedFiles=[f], nodes=nodes, edges=edges)
            with model.lock:
                if reply.get("ok") is True:
                    model.acked[f] = batch
                    model.unsure[f] = []
                    model.acks += 1
                else:
                    model.error_replies += 1
                    if not rnd.server.faults_on:
                        rnd.failures.append("commit of %s answered %r without faults" % (f, reply))
    except (OSError, EOFError):
        pass  # killed under us: the batch stays unsure
    finally:
        rnd.idle[k].set()
        c.close()


def maintainer(rnd):
    rng = random.Random(rnd.seed * 31 + 99)
    model = rnd.model
    try:
        c = rnd.server.client(hello=None)
    except OSError:
        return

    def note(cmd, reply, versions=()):
        if "error" in reply:
            rnd.maintenance["errors"] += 1
            if versions and not rnd.server.faults_on:
                # A snapshot listed a moment ago may have been pruned since:
                # the command waits for the lock while the committers go on.
                # Refusing a version that is gone is the right answer.
                listed = {s["version"] for s in c.request("listSnapshots").get("snapshots") or []}
                if any(v not in listed for v in versions):
                    rnd.maintenance["pruned meanwhile"] = rnd.maintenance.get("pruned meanwhile", 0) + 1
                    return reply
            if not rnd.server.faults_on:
                rnd.failures.append("%s answered %r without faults" % (cmd, reply))
        else:
            rnd.maintenance[cmd] = rnd.maintenance.get(cmd, 0) + 1
        return reply

    def pause_committers():
        rnd.quiet.set()
        for e in rnd.idle:
            e.wait(30)

    def exclusive(cmd, special=False):
        """Sends a command that needs the database alone. Continuous
        commits hold the shared lock nearly all the time, so the committers
        pause until the command has had a moment to take the lock; they
        then queue behind it. Returns the reply."""
        pause_committers()
        c.send(cmd)
        if special:
            rnd.special_sent.set()
        time.sleep(0.02)
        rnd.quiet.clear()
        reply = c.recv()
        if special:
            rnd.special_done.set()
        return note(cmd, reply)

    try:
        if rnd.mode == "endBulkLoad":
            exclusive("beginBulkLoad")
        if rnd.mode != "random":
            time.sleep(rng.uniform(0.05, 0.4))
        if rnd.mode in ("endBulkLoad", "compact"):
            exclusive(rnd.mode, special=True)
        elif rnd.mode == "clear":
            pause_committers()
            with model.lock:
                model.clear_unsure = True
            c.send("clear")
            rnd.special_sent.set()
            reply = c.recv()
            rnd.special_done.set()
            with model.lock:
                if reply.get("ok") is True:
                    for f in model.acked:
                        model.acked[f] = EMPTY
                        model.unsure[f] = []
                    model.clear_unsure = False
            note("clear", reply)
            rnd.quiet.clear()
        while not rnd.stop.is_set():
            choice = rng.random()
            if choice < 0.3:
                exclusive("compact")
            elif choice < 0.45:
                exclusive("flush")
            else:
                snaps = c.request("listSnapshots").get("snapshots") or []
                if len(snaps) >= 2 and choice < 0.75:
                    a, b = rng.sample([s["version"] for s in snaps], 2)
                    note("diffSnapshots", c.request("diffSnapshots", fromVersion=a, toVersion=b), (a, b))
                elif snaps:
                    v = snaps[-1]["version"]
                    note("tagSnapshot", c.request("tagSnapshot", version=v, tags={"soak": str(rng.randint(0, 9))}),
                         (v,))
            time.sleep(rng.uniform(0.0, 0.2))
    except (OSError, EOFError):
        pass
    finally:
        c.close()


class SoakError(Exception):
    """The restarted server answered a read of the check with an error."""


def stored_state(server):
    """Per file: {id: (nodeType, name, metadata)} and the set of edges whose
    source lies in the file's id range."""
    c = server.client(hello=None)
    try:
        nodes = {}
        for fid in range(CLIENTS * FILES_PER_CLIENT):
            f = file_name(fid)
            reply = c.request("queryNodesByFile", file=f)
            if "nodes" not in reply:
                raise SoakError("queryNodesByFile of %s after the restart answered %r" % (f, reply))
            got = {}
            for n in reply["nodes"]:
                got[int(n["id"])] = (n.get("nodeType"), n.get("name"), n.get("metadata"))
            nodes[f] = got
        edges = {file_name(fid): set() for fid in range(CLIENTS * FILES_PER_CLIENT)}
        stray = []
        for e in c.request("getAllEdges")["edges"]:
            key = (int(e["src"]), int(e["dst"]), e["edgeType"])
            fid = key[0] // ID_SPAN
            if fid >= CLIENTS * FILES_PER_CLIENT:
                stray.append(key)
            else:
                edges[file_name(fid)].add(key)
        count = c.request("nodeCount")["count"]
        return nodes, edges, stray, count
    finally:
        c.close()


def check(server, model):
    """Compares the store with the model; promotes an unsure batch that the
    store holds. Returns a list of faults found."""
    nodes, edges, stray, count = stored_state(server)
    faults = []
    if stray:
        faults.append("edges from no file: %r" % stray[:5])
    total = 0
    cleared = None  # under an unsure clear: whether the files show it
    with model.lock:
        for f in model.acked:
            match = [b for b in model.candidates(f) if b.nodes == nodes[f] and b.edges == edges[f]]
            if not match:
                want = model.acked[f]
                versions = sorted({meta for _, _, meta in nodes[f].values()})[:3]
                faults.append("%s holds %d nodes/%d edges (%s), expected version %d with %d/%d (or one of %d unsure)"
                              % (f, len(nodes[f]), len(edges[f]), versions, want.version, len(want.nodes),
                                 len(want.edges), len(model.unsure[f])))
                continue
            batch = match[0] if model.acked[f] in match else match[-1]
            if model.clear_unsure and model.acked[f] is not EMPTY and model.acked[f].nodes:
                shows = batch is EMPTY
                if cleared is None:
                    cleared = shows
                elif cleared != shows:
                    faults.append("a clear cut off by the kill left some files cleared and others not")
            if batch is not model.acked[f]:
                model.acked[f] = batch
            model.unsure[f] = []
            total += len(batch.nodes)
        model.clear_unsure = False
    if count != total:
        faults.append("nodeCount %d, the files hold %d" % (count, total))
    return faults


def store_files(db):
    n = 0
    size = 0
    for root, _, names in os.walk(db):
        for name in names:
            n += 1
            try:
                size += os.path.getsize(os.path.join(root, name))
            except OSError:
                pass
    return n, size


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("binary")
    ap.add_argument("--kills", type=int, default=1000)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--max-nodes", type=int, default=2000)
    ap.add_argument("--faults", help="path of the fault-injecting library (enables fault rounds)")
    ap.add_argument("--fault-permille", type=int, default=20)
    ap.add_argument("--root", help="work directory (default: a new one under /tmp)")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    args = ap.parse_args()

    rng = random.Random(args.seed)
    root = args.root or tempfile.mkdtemp(prefix="qsoak", dir="/tmp")
    control = os.path.join(root, "faults-on")
    env_extra = {}
    server = FaultServer(args.binary, root, env_extra)
    if args.faults:
        env_extra.update({"LD_PRELOAD": os.path.abspath(args.faults), "QUOR_FAULT_CONTROL": control,
                          "QUOR_FAULT_PERMILLE": str(args.fault_permille), "QUOR_FAULT_PATH": server.db,
                          # the library is not instrumented; a sanitizer build must accept it ahead of its runtime
                          "ASAN_OPTIONS": os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"})
    files = [file_name(fid) for fid in range(CLIENTS * FILES_PER_CLIENT)]
    model = Model(files)
    version_lock = threading.Lock()
    version = [0]

    def next_version():
        with version_lock:
            version[0] += 1
            return version[0]

    modes = {"random": 0, "endBulkLoad": 0, "compact": 0, "clear": 0}
    stats = {"kills_inside": 0, "kills": 0, "reopen_failures": 0, "fault_rounds": 0, "faults_injected": 0, "lost": 0}
    faults = []
    maintenance = {}
    started = time.time()
    try:
        for round_no in range(args.kills + 1):
            try:
                server.start()
            except RuntimeError as e:
                stats["reopen_failures"] += 1
                faults.append("round %d: the server did not open the store: %s" % (round_no, str(e)[-2000:]))
                break
            try:
                found = check(server, model)
            except SoakError as e:
                found = [str(e)]
            if found:
                stats["lost"] += len(found)
                faults += ["round %d: %s" % (round_no, x) for x in found]
                break
            if round_no == args.kills:
                break
            roll = rng.random()
            mode = ("random" if roll < 0.55 else "endBulkLoad" if roll < 0.7 else "compact" if roll < 0.85
                    else "clear")
            modes[mode] += 1
            fault_round = bool(args.faults) and round_no % FAULT_ROUND_EVERY == FAULT_ROUND_EVERY - 1
            stats["fault_rounds"] += fault_round
            rnd = Round(server, model, args.seed * 100_003 + round_no, args.max_nodes, mode)
            server.set_faults(fault_round)
            threads = [threading.Thread(target=committer, args=(rnd, k, next_version)) for k in range(CLIENTS)]
            threads.append(threading.Thread(target=maintainer, args=(rnd,)))
            for t in threads:
                t.start()
            if mode == "random":
                time.sleep(rng.uniform(0.05, 3.0))
            else:
                rnd.special_sent.wait(30)
                time.sleep(rng.uniform(0.0, 0.03))
            if mode != "random" and not rnd.special_done.is_set():
                stats["kills_inside"] += 1
            server.kill()
            server.set_faults(False)
            rnd.stop.set()
            for t in threads:
                t.join(30)
            stats["kills"] += 1
            faults += ["round %d: %s" % (round_no, x) for x in rnd.failures]
            for key, value in rnd.maintenance.items():
                maintenance[key] = maintenance.get(key, 0) + value
            if rnd.failures:
                break
            if (round_no + 1) % 50 == 0:
                n, size = store_files(server.db)
                print("soak: %d kills, %d commits acknowledged, store %d files %.1f MB, %.0f s"
                      % (stats["kills"], model.acks, n, size / 1e6, time.time() - started), flush=True)
        stats["faults_injected"] = server.injected_faults()
    finally:
        server.kill()
        n, size = store_files(server.db) if os.path.isdir(server.db) else (0, 0)
        if not args.keep and not faults:
            shutil.rmtree(root, ignore_errors=True)
    print("soak: kills %d (random %d, endBulkLoad %d, compact %d, clear %d; %d of these inside the request), "
          "commits acknowledged %d, "
          "error replies %d, fault rounds %d, faults injected %d, lost %d, failed reopens %d, "
          "maintenance %s, store at the end %d files %.1f MB, %.0f s"
          % (stats["kills"], modes["random"], modes["endBulkLoad"], modes["compact"], modes["clear"],
             stats["kills_inside"], model.acks,
             model.error_replies, stats["fault_rounds"], stats["faults_injected"], stats["lost"],
             stats["reopen_failures"], maintenance, n, size / 1e6, time.time() - started))
    if faults:
        print("soak: FAILED (work directory kept: %s)" % root)
        for x in faults[:30]:
            print("  " + x)
        sys.exit(1)
    print("OK")


class FaultServer(Server):
    """The server, optionally started under the fault-injecting library;
    faults are on only while the control file exists, never while the store
    opens or is checked."""

    def __init__(self, binary, root, env_extra):
        super().__init__(binary, root=root)
        self.env_extra = env_extra
        self.faults_on = False

    def start(self, ws=False, extra=()):
        """Starts the server; a start that needed a second attempt means the
        store failed to open once, which is a fault here."""
        self.set_faults(False)
        before = self.starts
        saved = dict(os.environ)
        os.environ.update(self.env_extra)
        try:
            super().start(ws, extra)
        finally:
            os.environ.clear()
            os.environ.update(saved)
        if self.starts != before + 1:
            raise RuntimeError("first start failed:\n" + self.log_of(before + 1))
        return self

    def log_of(self, start_no):
        try:
            with open(os.path.join(self.root, "server%d.log" % start_no), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def set_faults(self, on):
        control = self.env_extra.get("QUOR_FAULT_CONTROL")
        self.faults_on = bool(on and control)
        if not control:
            return
        if self.faults_on:
            open(control, "w").close()
        elif os.path.exists(control):
            os.remove(control)

    def injected_faults(self):
        total = 0
        for name in os.listdir(self.root):
            if name.startswith("server") and name.endswith(".log"):
                with open(os.path.join(self.root, name), "rb") as f:
                    total += f.read().count(b"[fault] ")
        return total


if __name__ == "__main__":
    main()
