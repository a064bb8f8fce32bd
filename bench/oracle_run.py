"""What the accuracy reports share: a quor-server on a scratch directory with
one client connection, and a full `analyze` of a scratch project into it."""
import os
import re
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "scripts"))
from demo_client import Client  # noqa: E402


class Server:
    """A quor-server on `scratch` (its database, socket and log there). With `cores` (a taskset CPU list) the
    server runs on those CPUs only: a speed figure "on N cores" must hold the server to the orchestrator's cores,
    or the server's threads spread over the whole machine and the figure is not an N-core one."""

    def __init__(self, build, scratch, cores=None):
        os.makedirs(scratch, exist_ok=True)
        self.socket = os.path.join(scratch, "quor.sock")
        pin = ["taskset", "-c", cores] if cores else []
        self.proc = subprocess.Popen(
            pin + [os.path.join(build, "server/src/bin/quor-server"), os.path.join(scratch, "db"), "--socket",
                   self.socket, "--data-dir", scratch, "--no-ui"], stderr=open(os.path.join(scratch, "server.log"), "w"))
        for _ in range(400):
            if os.path.exists(self.socket):
                try:
                    s = socket.socket(socket.AF_UNIX)
                    s.connect(self.socket)
                    s.close()
                    break
                except OSError:
                    pass
            time.sleep(0.05)
        self.client = Client(self.socket, prefix="o")
        self.client.call("hello", protocolVersion=3)

    def rows(self, query, keys):
        """The bindings of `keys` in each result row of a Datalog query, as texts."""
        reply = self.client.call("executeDatalog", source=query, explain=False)
        if "error" in reply:
            raise RuntimeError(f"{query}: {reply['error']}")
        return [tuple(str(r["bindings"][k]) for k in keys) for r in reply["results"]]

    def definitions(self, node_types):
        """(file, name, line) of every node of the given types."""
        found = set()
        for t in node_types:
            for f, n, l in self.rows(f'violation(F, N, L) :- node(X, "{t}"), attr(X, "file", F), attr(X, "name", N), '
                                     f'node_attr(X, "line", L).', ["F", "N", "L"]):
                found.add((f, n, int(l)))
        return found

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def run_analyze(build, project, server, jobs, config_text):
    """A full `analyze --force` of `project` with the configuration `config_text`:
    the finished process (its output captured) and its seconds; RuntimeError when it fails."""
    config = os.path.join(project, "tessary.config.yaml")
    with open(config, "w") as f:
        f.write(config_text)
    os.makedirs(os.path.join(project, ".tessary"), exist_ok=True)
    start = time.monotonic()
    run = subprocess.run([os.path.join(build, "orchestrator/src/bin/tessary-orchestrator"), "analyze", "--config",
                          config, "--socket", server.socket, "--force", "--jobs", str(jobs)],
                         capture_output=True, text=True, env={**os.environ, "NO_COLOR": "1"})
    elapsed = time.monotonic() - start
    if run.returncode != 0:
        raise RuntimeError(f"analyze failed: {run.stdout[-2000:]}\n{run.stderr[-2000:]}")
    return run, elapsed


def analyze(build, project, server, jobs, config_text):
    """A full `analyze --force` of `project` with the configuration `config_text`:
    (seconds, {pack: edges derived}, the summary line)."""
    run, elapsed = run_analyze(build, project, server, jobs, config_text)
    packs = {m.group(1): int(m.group(2))
             for m in re.finditer(r"Rule pack materialized pack=@stdlib/(\S+) ms=\d+ edges=(\d+)", run.stdout + run.stderr)}
    summary = next((l for l in run.stdout.splitlines() if l.startswith("Analyzed ")), "")
    return elapsed, packs, summary
