#!/usr/bin/python3
"""Shows what an `analyze` run left in the graph: one Datalog query and one
Cypher query through quor-server's socket. Usage: query_graph.py SOCKET_PATH"""
import socket
import struct
import sys

import msgpack

# The file-to-file dependencies that the server's rule packs derived.
DATALOG = ('violation(From, To) :- edge(A, B, "DEPENDS_ON"), attr(A, "file", From), attr(B, "file", To), '
           'neq(From, To).')
CYPHER = "MATCH (m:MODULE)-[:CONTAINS]->(f:FUNCTION) RETURN m.file, f.name ORDER BY m.file, f.name LIMIT 15"
SHOWN = 15


class Client:
    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.connect(path)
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
        request = {"requestId": f"q{self.next_id}", "cmd": cmd, **fields}
        payload = msgpack.packb(request, use_bin_type=True)
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)
        (length,) = struct.unpack(">I", self._read_exact(4))
        return msgpack.unpackb(self._read_exact(length), raw=False)


def main():
    client = Client(sys.argv[1])
    client.call("hello", protocolVersion=3)

    print(f"Datalog: {DATALOG}")
    reply = client.call("executeDatalog", source=DATALOG, explain=False)
    if "error" in reply:
        print(f"  error: {reply['error']}")
    else:
        rows = sorted({(r["bindings"]["From"], r["bindings"]["To"]) for r in reply["results"]})
        for source, target in rows[:SHOWN]:
            print(f"  {source} -> {target}")
        more = f", {SHOWN} shown" if len(rows) > SHOWN else ""
        print(f"  ({len(rows)} file dependencies{more})")

    print(f"Cypher: {CYPHER}")
    reply = client.call("cypherQuery", query=CYPHER)
    if "error" in reply:
        print(f"  error: {reply['error']}")
        return
    print("  " + " | ".join(reply["columns"]))
    for row in reply["rows"]:
        print("  " + " | ".join(str(cell) for cell in row))


if __name__ == "__main__":
    main()
