#!/usr/bin/python3
"""Writes the node and edge sets of a running quor-server's default database.

One sorted line per node ("N id|type|name|file|semanticId") and per edge
("E src|dst|type"), so that the graphs two runs of `analyze` left (with and
without a change to the pipeline or the server) compare with `cmp`. The
per-file timing METRIC nodes and their edges differ from run to run and are
left out.

Usage: bench/graph_sets.py SOCKET OUT
"""
import socket
import struct
import sys

import msgpack


def main():
    sock_path, out_path = sys.argv[1], sys.argv[2]
    s = socket.socket(socket.AF_UNIX)
    s.connect(sock_path)
    next_id = [0]

    def read(n):
        out = b""
        while len(out) < n:
            chunk = s.recv(n - len(out))
            if not chunk:
                raise EOFError("server closed the connection")
            out += chunk
        return out

    def request(cmd, **fields):
        next_id[0] += 1
        message = {"requestId": str(next_id[0]), "cmd": cmd}
        message.update(fields)
        body = msgpack.packb(message)
        s.sendall(struct.pack(">I", len(body)) + body)
        (length,) = struct.unpack(">I", read(4))
        reply = msgpack.unpackb(read(length), raw=False, strict_map_key=False)
        if "error" in reply:
            raise RuntimeError(f"{cmd}: {reply['error']}")
        return reply

    # Protocol 2: queryNodes answers in one reply.
    request("hello", protocolVersion=2)
    types = request("countNodesByType")["counts"]
    lines, metric = [], set()
    for node_type in sorted(types):
        for n in request("queryNodes", query={"nodeType": node_type}).get("nodes", []):
            if node_type == "METRIC":
                metric.add(n["id"])
                continue
            lines.append("N %s|%s|%s|%s|%s" % (n["id"], node_type, n.get("name"), n.get("file"), n.get("semanticId")))
    for e in request("getAllEdges")["edges"]:
        if e["src"] in metric or e["dst"] in metric:
            continue
        lines.append("E %s|%s|%s" % (e["src"], e["dst"], e.get("edgeType")))
    lines.sort()
    with open(out_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    nodes = sum(1 for line in lines if line[0] == "N")
    print(f"{out_path}: {nodes} nodes, {len(lines) - nodes} edges")


if __name__ == "__main__":
    main()
