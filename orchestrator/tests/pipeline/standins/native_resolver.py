#!/usr/bin/python3
"""A native resolver stand-in speaking the pool protocol (4-byte big-endian
length, MessagePack payload). For every request it emits one node
"<cmd>:fact" and one IMPORTS_FROM edge from the first node it was given to
that fact (the edge alone with NATIVE_RESOLVER_EDGES_ONLY set), and appends {"program", "cmd", "nodes", "packages",
"skip_steps", "base"} as a JSON line to the file named by NATIVE_RESOLVER_LOG. It never reads kept facts that a
request's "base" names, and its replies do not say it did; with NATIVE_RESOLVER_BASE_ERROR set, its reply to a
request with a "base" is an error of that text. With NATIVE_RESOLVER_STARTS set, it appends {"pid", "args"} to
the file (or pipe) it names as it starts, and each request's line has its "pid" too."""
import json
import os
import struct
import sys

import msgpack


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def main():
    stdin = sys.stdin.buffer
    stdout = sys.stdout.buffer
    starts = os.environ.get("NATIVE_RESOLVER_STARTS")
    if starts:
        # One write of one line: the file may be a pipe the test reads.
        fd = os.open(starts, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        os.write(fd, (json.dumps({"pid": os.getpid(), "args": sys.argv[1:]}) + "\n").encode())
        os.close(fd)
    while True:
        head = read_exact(stdin, 4)
        if head is None:
            return
        (length,) = struct.unpack(">I", head)
        request = msgpack.unpackb(read_exact(stdin, length), raw=False)
        cmd = request["cmd"]
        nodes = request.get("nodes", [])
        with open(os.environ["NATIVE_RESOLVER_LOG"], "a", encoding="utf-8") as log:
            log.write(json.dumps({
                "program": os.path.basename(sys.argv[0]),
                "cmd": cmd,
                "nodes": len(nodes),
                "packages": request.get("workspace_packages", []),
                "skip_steps": os.environ.get("TESSARY_SKIP_RESOLVE_STEPS"),
                "base": "base" in request,
                "pid": os.getpid(),
            }) + "\n")
        commands = [{"type": "emit_node", "id": f"{cmd}:fact", "semantic_id": f"{cmd}:fact", "node_type": "FACT",
                     "name": cmd}]
        if os.environ.get("NATIVE_RESOLVER_EDGES_ONLY"):
            commands = []
        if nodes:
            commands.append(["emit_edge", nodes[0]["id"], f"{cmd}:fact", "IMPORTS_FROM"])
        reply = {"status": "ok", "commands": commands}
        failure = os.environ.get("NATIVE_RESOLVER_BASE_ERROR")
        if failure and "base" in request:
            reply = {"status": "error", "error": failure}
        body = msgpack.packb(reply, use_bin_type=True)
        stdout.write(struct.pack(">I", len(body)) + body)
        stdout.flush()


if __name__ == "__main__":
    main()
