"""End to end over the WebSocket: the same commands in binary messages,
the handshake refusal of foreign pages and hosts, one reply per request,
and shutdown."""
import asyncio
import socket

import websockets

from qclient import WAIT, Server, node, edge, pack, run_main, unpack


class Ws:
    def __init__(self, conn):
        self.conn = conn
        self.n = 0

    async def send(self, cmd, rid=None, **fields):
        msg = {"cmd": cmd}
        msg.update(fields)
        if rid is None:
            self.n += 1
            rid = "w%d" % self.n
        if rid is not False:
            msg["requestId"] = rid
        await self.conn.send(pack(msg))
        return rid

    async def recv(self):
        data = await asyncio.wait_for(self.conn.recv(), 20)
        assert isinstance(data, bytes), data
        return unpack(data)

    async def request(self, cmd, **fields):
        rid = await self.send(cmd, **fields)
        reply = await self.recv()
        assert reply.pop("requestId", None) == rid, (cmd, reply)
        return reply


def raw_handshake(port, host, origin=None):
    """The status line of a hand-written upgrade request."""
    lines = ["GET / HTTP/1.1", "Host: " + host, "Upgrade: websocket", "Connection: Upgrade",
             "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Sec-WebSocket-Version: 13"]
    if origin:
        lines.append("Origin: " + origin)
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return s.recv(4096).split(b"\r\n", 1)[0].decode()


def check_refusals(port):
    # Without --http-port the server has no pages of its own: every browser
    # page is refused, a local one too, while clients that send no Origin
    # connect.
    assert " 403 " in raw_handshake(port, "127.0.0.1:%d" % port, "http://localhost:3000"), "a local page"
    assert " 101 " in raw_handshake(port, "localhost:%d" % port)
    assert " 403 " in raw_handshake(port, "127.0.0.1:%d" % port, "https://evil.example"), "foreign origin"
    assert " 403 " in raw_handshake(port, "evil.example:%d" % port), "rebound host name"
    assert " 403 " in raw_handshake(port, "127.0.0.1:1"), "host naming another port"


async def session(port):
    uri = "ws://127.0.0.1:%d/" % port
    async with websockets.connect(uri, max_size=None) as conn:
        ws = Ws(conn)
        # No database is attached until the client opens one.
        nodb = await ws.request("getNode", id="1")
        assert nodb == {"error": "No database selected. Use openDatabase first.", "code": "NO_DATABASE_SELECTED"}
        hello = await ws.request("hello", protocolVersion=3)
        assert hello["ok"] and hello["protocolVersion"] == 3
        opened = await ws.request("openDatabase", name="default")
        assert opened["ok"] and opened["mode"] == "rw", opened
        nodes = [node(i, file="w.py") for i in range(1, 401)]
        committed = await ws.request("commitBatch", changedFiles=["w.py"], nodes=nodes, edges=[edge(1, 2)])
        assert committed["ok"] and committed["delta"]["nodesAdded"] == 400, committed
        assert await ws.request("nodeCount") == {"count": 400}
        assert await ws.request("edgeCount") == {"count": 1}
        assert (await ws.request("getNode", id="2"))["node"]["id"] == "2"
        assert await ws.request("neighbors", id="1", edgeTypes=[]) == {"ids": ["2"]}
        assert [e["dst"] for e in (await ws.request("getOutgoingEdges", id="1"))["edges"]] == ["2"]
        # Never streamed over the WebSocket, whatever the protocol version.
        whole = await ws.request("queryNodes", query={"nodeType": "FUNCTION"})
        assert list(whole) == ["nodes"] and len(whole["nodes"]) == 400
        rows = await ws.request("datalogQuery", query='node(X, "FUNCTION"), edge(X, Y, "CALLS")')
        assert rows == {"results": [{"bindings": {"X": "1", "Y": "2"}}]}, rows
        assert len(await ws.request("getStats")) == 19
        # A text message is ignored; an empty binary one is refused without id.
        await conn.send("not binary")
        await conn.send(b"")
        invalid = await ws.recv()
        assert invalid == {"error": "Invalid request: IO error while reading marker: failed to fill whole buffer"}
        assert await ws.request("cancelQuery") == {"ok": True}
        assert await ws.request("ping") == {"pong": True, "version": "0.4.0"}
        # Requests sent back to back: each gets exactly one reply with its id,
        # the later ones an error when the first still runs.
        ids = [await ws.send("datalogQuery", query="node(A, _), node(B, _)", explain=True)]
        ids += [await ws.send("getNode", id=str(i)) for i in range(1, 6)]
        replies = {}
        for _ in ids:
            r = await ws.recv()
            assert r["requestId"] not in replies, r
            replies[r["requestId"]] = r
        assert set(replies) == set(ids), replies
        assert replies[ids[0]] == {"requestId": ids[0], "error": "Query exceeded intermediate result limit (100000)"}
        for rid in ids[1:]:
            r = replies[rid]
            assert "node" in r or r["error"].startswith("Request refused: another request"), r
        print("refused while busy:", sum(1 for r in replies.values() if "Request refused" in r.get("error", "")))
        assert await ws.request("ping") == {"pong": True, "version": "0.4.0"}
        try:
            await asyncio.wait_for(conn.recv(), 0.3)
            raise AssertionError("a reply nobody asked for")
        except asyncio.TimeoutError:
            pass
        assert await ws.request("shutdown") == {"ok": True}


FRAME_LIMIT = 16 * 1024 * 1024


async def frame_limit(port):
    """Frames of at most 16 MiB, messages of at most 64 MiB: a 20 MiB message
    in 1 MiB frames is served, the same message as one frame is refused."""
    uri = "ws://127.0.0.1:%d/" % port
    big = pack({"cmd": "ping", "requestId": "big", "pad": b"x" * (20 * 1024 * 1024)})
    async with websockets.connect(uri, max_size=None) as conn:
        ws = Ws(conn)
        step = 1024 * 1024
        await conn.send([big[i:i + step] for i in range(0, len(big), step)])
        assert await ws.recv() == {"requestId": "big", "pong": True, "version": "0.4.0"}
        overhead = len(pack({"cmd": "ping", "requestId": "edge", "pad": b"x" * 100000})) - 100000
        at_limit = pack({"cmd": "ping", "requestId": "edge", "pad": b"x" * (FRAME_LIMIT - overhead)})
        assert len(at_limit) == FRAME_LIMIT, len(at_limit)
        await conn.send(at_limit)
        assert await ws.recv() == {"requestId": "edge", "pong": True, "version": "0.4.0"}
        try:
            await conn.send(big)  # the server closes the connection while it is sent
            reply = await asyncio.wait_for(conn.recv(), WAIT)
            raise AssertionError("a 20 MiB frame was served: %r" % reply[:100])
        except websockets.exceptions.ConnectionClosed:
            pass


def main(binary):
    server = Server(binary)
    try:
        server.start(ws=True)
        check_refusals(server.ws_port)
        asyncio.run(frame_limit(server.ws_port))
        assert "read error: WebSocket frame of %d bytes exceeds the frame limit of 16777216 bytes" % len(
            pack({"cmd": "ping", "requestId": "big", "pad": b"x" * (20 * 1024 * 1024)})) in server.log(), server.log()
        asyncio.run(session(server.ws_port))
        assert server.wait_exit() == 0, server.log()
        text = server.log()
        assert "Shutdown requested by WebSocket client" in text and "Flushed database 'default'" in text, text
        server.start(ws=True)
        c = server.client()
        assert c.request("nodeCount") == {"count": 400}
        c.close()
    finally:
        server.cleanup()


if __name__ == "__main__":
    run_main(main)
