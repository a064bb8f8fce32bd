#!/usr/bin/python3
"""Resolver worker stand-in speaking the pool protocol: frames of a 4-byte
big-endian length and a MessagePack payload, one reply per request.

  resolve-file   per file: a node without a file (semantic id
                 "resolved:<file>"), one shared node "resolved:shared" and
                 an edge from each given node to the file's resolved node;
                 a file whose path holds "fail" gets the error reply
  fail           a reply with status "error" and the error text "asked to fail"
  no-status-text a reply with status "OK" and no error text
  ok-empty       a reply with status "ok" and no commands
  sleep          no reply for 60 s
  anything else  (resolve-daemon plugins) a node "<cmd>:<X>" per row
With STANDIN_REQUEST_LOG set, each request is appended to that file as one
JSON line.
"""
import json
import os
import struct
import sys
import time

import msgpack


def read_exact(stream, n):
    data = b""
    while len(data) < n:
        chunk = stream.read(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def reply_for(request):
    cmd = request["cmd"]
    if cmd == "fail" or (cmd == "resolve-file" and any("fail" in (n.get("file") or "") for n in request["nodes"])):
        return {"status": "error", "error": "asked to fail"}
    if cmd == "no-status-text":
        return {"status": "OK"}
    if cmd == "ok-empty":
        return {"status": "ok"}
    if cmd == "sleep":
        time.sleep(60)
        return {"status": "ok"}
    commands = []
    if cmd == "resolve-file":
        files = {n["file"] for n in request["nodes"] if n.get("file")}
        for f in sorted(files):
            commands.append({"type": "emit_node", "id": f"resolved:{f}", "semantic_id": f"resolved:{f}",
                             "node_type": "RESOLVED", "name": f})
        commands.append({"type": "emit_node", "id": "resolved:shared", "semantic_id": "resolved:shared",
                         "node_type": "RESOLVED", "name": "shared"})
        for n in request["nodes"]:
            if n.get("file"):
                commands.append(["emit_edge", n["id"], f"resolved:{n['file']}", "RESOLVES_TO"])
    else:
        for row in request["nodes"]:
            commands.append({"type": "emit_node", "id": f"{cmd}:{row.get('X')}", "node_type": "DAEMON_FACT"})
    return {"status": "ok", "commands": commands}


def main():
    log_path = os.environ.get("STANDIN_REQUEST_LOG")
    stdin = sys.stdin.buffer
    stdout = sys.stdout.buffer
    while True:
        head = read_exact(stdin, 4)
        if head is None:
            return
        (length,) = struct.unpack(">I", head)
        payload = read_exact(stdin, length)
        if payload is None:
            return
        request = msgpack.unpackb(payload, raw=False)
        if log_path:
            with open(log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(request) + "\n")
        body = msgpack.packb(reply_for(request), use_bin_type=True)
        stdout.write(struct.pack(">I", len(body)) + body)
        stdout.flush()


if __name__ == "__main__":
    main()
