#!/usr/bin/python3
"""End-to-end timing of `tessary-orchestrator analyze` on a generated project.

Generates FILES Rust files (100 per folder, a few functions calling each
other), starts quor-server on a fresh directory, and times:
  - a full `analyze` run, with the phase times from the profile's
    "phase_summary" event;
  - a re-run after touching one file (goal: <= 2 s, target 1 s);
  - a run with nothing changed;
and reports the peak resident memory of both programs. Beside them, as a
baseline from the same run: reading every source file once, and
`commit-dirs` (discovery plus one commit of the folder tree), the floor of
what any run over this project costs.

Usage: bench/analyze_bench.py [--files N] [--jobs N] [--build build/release]

When the server does not announce its derive engine, a relay in this
script announces it and answers the rule-pack requests with empty results
(reported as such), so that the rest of the pipeline can still be timed.
"""
import argparse
import json
import os
import resource
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time

import msgpack


def generate(root, files):
    os.makedirs(os.path.join(root, ".tessary"))
    for i in range(files):
        folder = os.path.join(root, "src", f"mod{i // 100:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"file{i:05d}.rs"), "w") as f:
            f.write(f"use crate::mod{(i + 1) % max(files // 100, 1):03d}::helper;\n\n")
            f.write(f"pub struct Item{i} {{ value: u64 }}\n\n")
            f.write(f"impl Item{i} {{\n    pub fn new(value: u64) -> Self {{ Item{i} {{ value }} }}\n")
            f.write("    pub fn double(&self) -> u64 { self.value * 2 }\n}\n\n")
            for k in range(4):
                f.write(f"pub fn f{i}_{k}(x: u64) -> u64 {{\n")
                f.write(f"    let item = Item{i}::new(x);\n")
                f.write(f"    item.double() + f{i}_{(k + 1) % 4}(x / 2)\n}}\n\n")
    with open(os.path.join(root, "tessary.config.yaml"), "w") as f:
        f.write("root: .\nauthority: bench/generated\ninclude:\n  - \"src/**/*.rs\"\n")


def wait_for_socket(path, process):
    for _ in range(600):
        if os.path.exists(path):
            return
        if process.poll() is not None:
            sys.exit("quor-server did not start")
        time.sleep(0.05)
    sys.exit("quor-server's socket did not appear")


def read_frame(sock):
    head = b""
    while len(head) < 4:
        chunk = sock.recv(4 - len(head))
        if not chunk:
            return None
        head += chunk
    (n,) = struct.unpack(">I", head)
    data = bytearray()
    while len(data) < n:
        chunk = sock.recv(min(1 << 20, n - len(data)))
        if not chunk:
            return None
        data += chunk
    return bytes(data)


def send_frame(sock, payload):
    sock.sendall(struct.pack(">I", len(payload)) + payload)


class DeriveRelay:
    """Relays every request to the server; announces "datalogDerive" and
    answers materializeDatalog with a count of 0 when the server has none."""

    def __init__(self, upstream, path):
        self.upstream, self.path = upstream, path
        self.stood_in = False
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(path)
        self.listener.listen(8)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            client, _ = self.listener.accept()
            threading.Thread(target=self.serve, args=(client,), daemon=True).start()

    def serve(self, client):
        server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        server.connect(self.upstream)
        stand_in = False
        while True:
            payload = read_frame(client)
            if payload is None:
                return
            request = msgpack.unpackb(payload, raw=False)
            cmd = request.get("cmd")
            if cmd == "materializeDatalog" and stand_in:
                send_frame(client, msgpack.packb({"requestId": request.get("requestId"), "count": 0}))
                continue
            send_frame(server, payload)
            while True:
                reply = read_frame(server)
                if reply is None:
                    return
                if cmd == "hello":
                    body = msgpack.unpackb(reply, raw=False)
                    if "datalogDerive" not in body.get("features", []):
                        stand_in = self.stood_in = True
                        body["features"].append("datalogDerive")
                        reply = msgpack.packb(body)
                send_frame(client, reply)
                body = msgpack.unpackb(reply, raw=False) if cmd == "queryNodes" else {}
                if body.get("done", True):
                    break


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--files", type=int, default=10_000)
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--build", default="build/release")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    orchestrator = os.path.join(build, "orchestrator/src/bin/tessary-orchestrator")
    server_bin = os.path.join(build, "server/src/bin/quor-server")
    work = tempfile.mkdtemp(prefix="analyze-bench-", dir="/tmp")
    try:
        project = os.path.join(work, "project")
        generate(project, args.files)
        config = os.path.join(project, "tessary.config.yaml")
        server_socket = os.path.join(work, "quor.sock")
        server = subprocess.Popen([server_bin, os.path.join(work, "db"), "--socket", server_socket, "--no-ui"],
                                  stdout=subprocess.DEVNULL, stderr=open(os.path.join(work, "server.log"), "w"))
        wait_for_socket(server_socket, server)
        relay = DeriveRelay(server_socket, os.path.join(work, "relay.sock"))
        sock = relay.path

        peak_orchestrator = 0

        def analyze(label):
            nonlocal peak_orchestrator
            start = time.monotonic()
            process = subprocess.Popen([orchestrator, "analyze", "--config", config, "--socket", sock,
                                        "--jobs", str(args.jobs)],
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                       env={**os.environ, "TESSARY_LOG": "warn"})
            out, err = process.communicate()
            elapsed = time.monotonic() - start
            if process.returncode != 0:
                sys.exit(f"{label} failed ({process.returncode}):\n{out[-3000:]}\n{err[-3000:]}")
            return elapsed, out

        # Baseline 1: read every source once.
        start = time.monotonic()
        total_bytes = 0
        for folder, _, names in os.walk(os.path.join(project, "src")):
            for name in names:
                with open(os.path.join(folder, name), "rb") as f:
                    total_bytes += len(f.read())
        read_s = time.monotonic() - start

        # Baseline 2: discovery and one commit of the folder tree.
        start = time.monotonic()
        subprocess.run([orchestrator, "commit-dirs", "--config", config, "--socket", sock], check=True,
                       stdout=subprocess.DEVNULL, env={**os.environ, "TESSARY_LOG": "warn"})
        dirs_s = time.monotonic() - start

        full_s, full_out = analyze("full run")
        peak_orchestrator = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        with open(os.path.join(project, ".tessary/analysis-profile.jsonl")) as f:
            events = [json.loads(line) for line in f]
        summary = next(e for e in events if e["event"] == "phase_summary")

        touched = os.path.join(project, "src/mod042/file04217.rs" if args.files > 4217 else "src/mod000/file00000.rs")
        with open(touched, "a") as f:
            f.write("\npub fn touched() -> u64 { 1 }\n")
        touch_s, touch_out = analyze("touched run")
        same_s, same_out = analyze("unchanged run")

        with open(f"/proc/{server.pid}/status") as f:
            server_hwm_kb = next(int(line.split()[1]) for line in f if line.startswith("VmHWM:"))
        server.terminate()
        server.wait(timeout=60)

        print(f"analyze of a generated project: {args.files} Rust files, {total_bytes / 1e6:.1f} MB, "
              f"--jobs {args.jobs}")
        if relay.stood_in:
            print("  (the server has no derive engine: the rule packs were answered empty by this script)")
        print(f"  full run            {full_s:8.2f} s   {full_out.strip().splitlines()[-1]}")
        for key in ("discovery_ms", "filter_ms", "analysis_ms", "quor_commit_ms", "resolve_ms", "depends_on_ms",
                    "diagnostics_ms", "compact_ms", "total_ms"):
            print(f"    {key:<18}{summary[key]:>9} ms")
        goal = "ok" if touch_s <= 2.0 else "OVER the 2 s goal"
        print(f"  one file touched    {touch_s:8.2f} s   ({goal}; target 1 s)   {touch_out.strip().splitlines()[-1]}")
        print(f"  nothing changed     {same_s:8.2f} s")
        print(f"  baseline: read every file once  {read_s:6.2f} s   "
              f"(full run = {full_s / max(read_s, 1e-9):.0f}x)")
        print(f"  baseline: commit-dirs           {dirs_s:6.2f} s   "
              f"(touched run = {touch_s / max(dirs_s, 1e-9):.1f}x)")
        print(f"  peak RSS: tessary-orchestrator {peak_orchestrator / 1024:.0f} MiB, "
              f"quor-server {server_hwm_kb / 1024:.0f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
