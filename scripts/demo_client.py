#!/usr/bin/python3
"""A small client of quor-server: greets it, commits a two-function file and
asks a few questions about it. Usage: demo_client.py SOCKET_PATH"""
import socket
import struct
import sys

import msgpack


class Client:
    """One socket connection; each call sends a framed request and reads its
    reply. Request ids are `prefix` followed by a running number."""

    def __init__(self, path, prefix="demo-"):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
        self.prefix = prefix
        self.next_id = 0

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise ConnectionError("server closed the connection")
            data += chunk
        return data

    def call(self, cmd, **fields):
        self.next_id += 1
        request = {"requestId": f"{self.prefix}{self.next_id}", "cmd": cmd, **fields}
        payload = msgpack.packb(request, use_bin_type=True)
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)
        reply = self._read_reply()
        # Binding rows too many for one frame come in chunks, the last one
        # marked done (or an error reply ends them): joined into one list.
        key = next((k for k in ("results", "violations") if k in reply and "chunkIndex" in reply), None)
        while key and reply.get("done") is False:
            more = self._read_reply()
            if "error" in more:
                return more
            reply[key].extend(more[key])
            reply["done"], reply["chunkIndex"] = more["done"], more["chunkIndex"]
        if key:
            del reply["done"], reply["chunkIndex"]
        return reply

    def _read_reply(self):
        (length,) = struct.unpack(">I", self._read_exact(4))
        return msgpack.unpackb(self._read_exact(length), raw=False)


def main():
    client = Client(sys.argv[1])
    steps = [
        ("hello", {"protocolVersion": 3}),
        ("currentDatabase", {}),
        ("commitBatch", {
            "changedFiles": ["src/app.py"],
            "nodes": [
                {"id": "src/app.py->FUNCTION->main", "semanticId": "src/app.py->FUNCTION->main",
                 "nodeType": "FUNCTION", "name": "main", "file": "src/app.py"},
                {"id": "src/app.py->FUNCTION->helper", "semanticId": "src/app.py->FUNCTION->helper",
                 "nodeType": "FUNCTION", "name": "helper", "file": "src/app.py"},
            ],
            "edges": [{"src": "src/app.py->FUNCTION->main", "dst": "src/app.py->FUNCTION->helper",
                       "edgeType": "CALLS"}],
        }),
        ("nodeCount", {}),
        ("getOutgoingEdges", {"id": "src/app.py->FUNCTION->main"}),
        ("datalogQuery", {"query": 'node(F, "FUNCTION"), attr(F, name, N)'}),
    ]
    for cmd, fields in steps:
        print(f"> {cmd}")
        print(f"< {client.call(cmd, **fields)}")


if __name__ == "__main__":
    main()
