"""Malformed input on the Unix socket: truncated frames, over-limit frames,
random bytes, undecodable requests and metadata nested beyond the JSON
nesting bound get an error reply (an over-limit frame a closed connection),
and the server goes on serving others."""
import random
import socket
import struct

from qclient import MAX_FRAME, WAIT, Client, Server, commit, edge, node, pack, run_main

UNKNOWN_PREFIX = "Invalid request: unknown variant `Ping`, expected one of `hello`, `createDatabase`"

UNDECODABLE = [
    (b"", "Invalid request: IO error while reading marker: failed to fill whole buffer"),
    (b"\xc1", "Invalid request: wrong msgpack marker Reserved"),
    (pack(["ping"]), "Invalid request: invalid type: sequence, expected struct RequestEnvelope"),
    (pack(None), "Invalid request: invalid type: unit value, expected struct RequestEnvelope"),
    (pack({}), "Invalid request: missing field `cmd`"),
    (pack({"cmd": 66}), "Invalid request: invalid value: integer `66`, expected variant index 0 <= i < 66"),
    (pack({"cmd": "getNode"}), "Invalid request: missing field `id`"),
    (pack({"cmd": "getNode", "id": 7}), "Invalid request: invalid type: integer `7`, expected a string"),
    (pack({"cmd": "nope", "requestId": 5}), "Invalid request: invalid type: integer `5`, expected a string"),
    (b"\x82\xa3cmd\xa4ping", "Invalid request: IO error while reading marker: failed to fill whole buffer"),
    (b"\x81\xa3cmd\xdb\x00\x00\x10\x00ab", "Invalid request: IO error while reading data: unexpected end of file"),
    (b"\x81\xa3cmd" + b"\x91" * 1100 + b"\xc0", "Invalid request: depth limit exceeded"),
]


def raw(server):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(WAIT)
    s.connect(server.sock)
    return s


def read_to_end(s):
    data = b""
    while True:
        try:
            chunk = s.recv(65536)
        except ConnectionResetError:
            return data  # closed by the server with our bytes unread
        if not chunk:
            return data
        data += chunk


def check_undecodable(c):
    for payload, expected in UNDECODABLE:
        c.send_frame(payload)
        reply = c.recv()
        assert reply == {"error": expected}, (payload[:20], reply)
    c.send_frame(pack({"cmd": "Ping"}))
    assert c.recv()["error"].startswith(UNKNOWN_PREFIX)
    # The connection survives all of them.
    assert c.request("ping") == {"pong": True, "version": "0.4.0"}


def check_random_payloads(c):
    rng = random.Random(1234)
    for _ in range(300):
        payload = bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 64)))
        c.send_frame(payload)
        reply = c.recv()
        assert isinstance(reply, dict) and "error" in reply, (payload, reply)
    assert c.request("ping")["pong"] is True


def check_framing_faults(server, witness):
    # Over the limit: closed without a reply, no payload byte read.
    s = raw(server)
    s.sendall(struct.pack(">I", MAX_FRAME + 1))
    assert read_to_end(s) == b""
    s.close()
    # Truncated payload, then truncated header: the peer just goes away.
    for data in (struct.pack(">I", 10) + b"abcd", b"\x00\x00"):
        s = raw(server)
        s.sendall(data)
        s.shutdown(socket.SHUT_WR)
        assert read_to_end(s) == b""
        s.close()
    # Random byte streams: whatever a length prefix they make, the server
    # answers, closes, or waits for more, and never stops serving.
    rng = random.Random(99)
    for _ in range(40):
        s = raw(server)
        s.sendall(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 200))))
        s.shutdown(socket.SHUT_WR)
        read_to_end(s)
        s.close()
        assert witness.request("ping")["pong"] is True
    text = server.log()
    assert "Message too large: 104857601 bytes" in text and "failed to fill whole buffer" in text, text


NESTING_ERROR = "nests deeper than 127 levels (recursion limit exceeded)"


def deep_metadata(levels):
    """An object whose member "a" nests arrays, `levels` containers in all."""
    return '{"a":' + "[" * (levels - 1) + "]" * (levels - 1) + "}"


def check_nested_metadata(server):
    """About 200 KB of nested metadata once crashed the server in the JSON
    serialiser, on the write and again on every read after a restart. Beyond
    127 levels it is refused with an error; at the bound it is stored and
    read back, also after a restart."""
    c = server.client()
    deep = deep_metadata(100000)
    file = "src/deep.py"
    refused = [
        ("addNodes exported", "addNodes", dict(nodes=[node(1, file=file, exported=True, metadata=deep)])),
        ("addEdges", "addEdges", dict(edges=[dict(edge(1, 2), metadata=deep)])),
        ("commitBatch node", "commitBatch", dict(changedFiles=[file], nodes=[node(1, file=file, metadata=deep)], edges=[])),
        ("commitBatch edge with fileContext", "commitBatch",
         dict(changedFiles=[file], fileContext=file, nodes=[node(1, file=file), node(2, file=file)],
              edges=[dict(edge(1, 2), metadata=deep)])),
        ("one level beyond", "commitBatch",
         dict(changedFiles=[file], nodes=[node(1, file=file, metadata=deep_metadata(128))], edges=[])),
    ]
    for what, cmd, fields in refused:
        reply = c.request(cmd, **fields)
        assert NESTING_ERROR in reply.get("error", ""), (what, str(reply)[:300])
    assert c.request("getNode", id="1") == {"node": None}
    at_bound = deep_metadata(127)
    commit(c, [file], [node(1, file=file, metadata=at_bound), node(2, file=file, exported=True, metadata=at_bound)],
           [dict(edge(1, 2), metadata=at_bound)], fileContext=file)
    for start in range(2):
        if start:
            server.kill()
            server.start()
            c = server.client()
        got = c.request("getNode", id="2")["node"]
        assert got["metadata"] == at_bound and got["exported"] is True, str(got)[:300]
        by_file = c.request("queryNodesByFile", file=file)["nodes"]
        assert sorted(n["metadata"] for n in by_file) == [at_bound, at_bound], str(by_file)[:300]
        out = c.request("getOutgoingEdges", id="1")["edges"]
        assert len(out) == 1 and "[" * 126 + "]" * 126 in out[0]["metadata"], str(out)[:300]
    c.close()


def main(binary):
    server = Server(binary)
    try:
        server.start()
        witness = server.client()
        c = server.client()
        check_undecodable(c)
        check_random_payloads(c)
        check_framing_faults(server, witness)
        check_nested_metadata(server)
        witness = server.client()
        assert witness.request("nodeCount") == {"count": 2}
        fresh = Client(server.sock)
        assert fresh.request("ping")["pong"] is True
        fresh.close()
        assert server.proc.poll() is None, "server died"
    finally:
        server.cleanup()


if __name__ == "__main__":
    run_main(main)
