"""End-to-end test of quor-server's HTTP interface: the real binary with
--http-port 0 on a temporary directory, a layout committed over the socket
exactly as the layout command writes it, and an independent HTTP client
(http.client, zlib)."""
import fcntl
import gzip
import http.client
import json
import os
import sys
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import qclient  # noqa: E402


def http_port(server):
    path = os.path.join(server.data, "quor-http.port")
    deadline = time.time() + 60
    while time.time() < deadline:
        if os.path.exists(path) and "HTTP listening on port" in server.log():
            with open(path) as f:
                text = f.read()
            assert text.isdigit(), repr(text)  # decimal digits, no line end
            return int(text)
        time.sleep(0.05)
    raise AssertionError("no HTTP port file:\n" + server.log())


def fetch(port, path, method="GET", headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    conn.request(method, path, headers=headers or {})
    r = conn.getresponse()
    body = r.read()
    conn.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, body


def lines(body):
    text = body.decode("utf-8")
    assert text.endswith("\n"), text[-100:]
    return [json.loads(line) for line in text[:-1].split("\n")]


def meta(**members):
    # Compact, in the layout commit's member order.
    return json.dumps(members, separators=(",", ":"))


def layout_payload():
    """Two functions of src/a.rs placed by a committed layout under REGION
    nodes of folders "." and "src"."""
    nodes = [
        qclient.node("fn:f", "FUNCTION", "f", "src/a.rs", semanticId="fn:f"),
        qclient.node("fn:g", "FUNCTION", "g", "src/a.rs", semanticId="fn:g"),
        qclient.node("mod:a", "MODULE", "a", "src/a.rs", semanticId="mod:a"),
        {"id": "REGION::0::.", "nodeType": "REGION", "name": "/", "file": "<virtual>/layout-pack/.",
         "metadata": meta(_source="layout-pack", depth=0, path=".", kind="folder", name="/")},
        {"id": "REGION::1::src", "nodeType": "REGION", "name": "src", "file": "<virtual>/layout-pack/src",
         "metadata": meta(_source="layout-pack", depth=1, path="src", kind="file", name="src",
                          overflow_skipped=2, hard_cap=500)},
    ]
    contains = meta(_source="layout-pack")
    edges = [
        {"src": "REGION::0::.", "dst": "REGION::1::src", "edgeType": "CONTAINS", "metadata": contains},
        {"src": "REGION::1::src", "dst": "fn:f", "edgeType": "CONTAINS", "metadata": contains},
        {"src": "REGION::1::src", "dst": "fn:g", "edgeType": "CONTAINS", "metadata": contains},
        {"src": "fn:f", "dst": "HEX::0,0", "edgeType": "LAYOUT_POSITION",
         "metadata": meta(_source="layout-pack", q=0, r=0, committed_at="2026-01-02T03:04:05Z")},
        {"src": "fn:g", "dst": "HEX::1,0", "edgeType": "LAYOUT_POSITION",
         "metadata": meta(_source="layout-pack", q=1, r=0, committed_at="2026-01-02T03:04:05Z")},
        {"src": "fn:f", "dst": "fn:g", "edgeType": "CALLS"},
    ]
    return nodes, edges


def check_empty_and_protocol(port):
    status, headers, body = fetch(port, "/api/graph-stream")
    assert status == 200 and headers["content-type"] == "application/x-ndjson", (status, headers)
    assert headers["cache-control"] == "no-cache"
    recs = lines(body)
    assert [r["type"] for r in recs] == ["header", "layout_meta", "totals", "nodes_done", "done"], recs
    assert recs[1]["source"] == "missing" and recs[1]["committed_at"] is None and isinstance(recs[1]["workspace_name"], str)

    status, headers, body = fetch(port, "/api/nothing")
    assert (status, body) == (404, b""), (status, body)
    assert headers["access-control-allow-origin"] == "http://127.0.0.1:%d" % port
    status, headers, body = fetch(port, "/api/stats", method="POST")
    assert (status, body, headers["allow"]) == (405, b"", "GET, HEAD"), (status, headers)
    status, headers, body = fetch(port, "/api/stats", method="OPTIONS")
    assert status == 200 and body == b"" and headers["access-control-allow-methods"] == "*", headers
    status, _, body = fetch(port, "/api/graph-stream?maxNodes=abc")
    assert (status, body) == (400, b"Failed to deserialize query string: invalid digit found in string"), body
    status, _, body = fetch(port, "/api/stats", headers={"Origin": "http://evil.example"})
    assert status == 403, status
    status, _, _ = fetch(port, "/api/stats", headers={"Host": "rebound.example:%d" % port})
    assert status == 403, status

    status, headers, body = fetch(port, "/api/stats")
    assert json.loads(body) == {"edgeCount": 0, "nodeCount": 0, "nodesByType": {}}, body
    status, headers, body = fetch(port, "/api/graph-stream", headers={"Accept-Encoding": "gzip"})
    assert headers.get("content-encoding") == "gzip", headers
    assert [r["type"] for r in lines(gzip.decompress(body))][0] == "header"
    status, headers, body = fetch(port, "/api/graph-stream", headers={"Accept-Encoding": "br"})
    assert headers.get("content-encoding") == "br" and len(body) < 300, headers
    status, headers, body = fetch(port, "/api/graph-stream", headers={"Accept-Encoding": "deflate"})
    assert headers.get("content-encoding") == "deflate", headers
    assert [r["type"] for r in lines(zlib.decompress(body))][0] == "header"
    status, headers, body = fetch(port, "/api/node/1", headers={"Accept-Encoding": "gzip, br"})
    assert body == b'{"error":"not found"}' and "content-encoding" not in headers, (headers, body)

    # The code map is built in; its modules come from the same bundle.
    status, headers, body = fetch(port, "/ui/")
    assert status == 200 and b"<title>Tessary code map</title>" in body, body[:200]
    status, headers, body = fetch(port, "/ui/js/main.js")
    assert status == 200 and headers["content-type"] == "application/javascript; charset=utf-8", headers
    assert b"/api/graph-stream" in body, body[:200]


def check_committed_layout(server, port, client):
    nodes, edges = layout_payload()
    qclient.commit(client, [], nodes, edges)
    # No restart: the caches follow the commit.
    status, _, body = fetch(port, "/api/graph-stream?maxNodes=100")
    recs = lines(body)
    header = recs[0]
    assert header["regions"][0]["path"] == "." and header["regions"][0]["children"][0]["path"] == "src", header
    layout_meta = recs[1]
    assert layout_meta["source"] == "committed" and layout_meta["symbol_count"] == 2, layout_meta
    assert layout_meta["committed_at"] == "2026-01-02T03:04:05Z"
    assert layout_meta["overflow_files"] == [{"cap": 500, "file": "src", "skipped": 2}], layout_meta
    placed = {r["name"]: r["pos"] for r in recs if r["type"] == "node"}
    assert placed == {"f": {"q": 0, "r": 0}, "g": {"q": 1, "r": 0}}, placed
    assert any(r["type"] == "excluded_nodes" for r in recs)

    status, _, body = fetch(port, "/api/edges")
    recs = lines(body)
    assert recs[0] == {"edgeTypeTable": ["CALLS"], "type": "edges_header"}, recs
    assert recs[1] == {"edges": 1, "type": "totals"} and recs[2]["type"] == "edge", recs

    status, _, body = fetch(port, "/api/node/fn:f")
    details = json.loads(body)
    assert details["name"] == "f" and details["type"] == "FUNCTION" and details["file"] == "src/a.rs", details
    status, _, body = fetch(port, "/api/stats")
    assert json.loads(body)["nodesByType"] == {"FUNCTION": 2, "MODULE": 1, "REGION": 2}, body

    # Bad facts: counted, and a cycle under the top region refuses the layout.
    bad = [
        {"src": "fn:f", "dst": "HEX::9,9", "edgeType": "LAYOUT_POSITION", "metadata": '{"_source":"elsewhere","q":9,"r":9}'},
        {"src": "mod:a", "dst": "HEX::8,8", "edgeType": "LAYOUT_POSITION", "metadata": '{"_source":"layout-pack","q": 8,"r":8}'},
        {"src": "REGION::1::src", "dst": "REGION::0::.", "edgeType": "CONTAINS", "metadata": meta(_source="layout-pack")},
    ]
    qclient.commit(client, [], [], bad)
    status, _, body = fetch(port, "/api/graph-stream?maxNodes=100")
    recs = lines(body)
    assert recs[1]["source"] == "missing", recs[:2]
    assert all("tileCount" in r for r in recs[0]["regions"]), recs[0]
    log = server.log()
    assert "[layout] warn: skipped 0 missing-meta, 1 wrong-source, 1 bad-fields, 0 duplicates LAYOUT_POSITION edges" in log, log
    assert "[layout] ERROR: refusing to load layout: cycle detected in REGION containment at region" in log, log


def check_unopened_database(binary):
    """While the default database cannot be opened, the endpoints answer the
    lookup's error."""
    server = qclient.Server(binary)
    try:
        db = server.db
        os.makedirs(db, exist_ok=True)
        lock = open(os.path.join(db, "LOCK"), "a+")
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        server.start(extra=["--http-port", "0"])
        port = http_port(server)
        status, _, body = fetch(port, "/api/stats")
        assert (status, body) == (200, b'{"error":"Database \'default\' not found"}'), body
        status, _, body = fetch(port, "/api/node/7")
        assert (status, body) == (200, b'{"error":"Database \'default\' not found"}'), body
        status, _, body = fetch(port, "/api/graph-stream")
        assert status == 500 and json.loads(body)["error"].startswith("default database unavailable"), body
        # The warm-up runs behind the open port and gives up on its own time.
        deadline = time.time() + 60
        while "warmup: cannot open default db" not in server.log() and time.time() < deadline:
            time.sleep(0.05)
        assert "warmup: cannot open default db" in server.log(), server.log()
        lock.close()
    finally:
        server.cleanup()


def check_static_dir(binary):
    server = qclient.Server(binary)
    try:
        site = os.path.join(server.root, "site")
        os.makedirs(os.path.join(site, "assets"))
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write("<p>fixture</p>")
        with open(os.path.join(site, "assets", "app.js"), "w") as f:
            f.write("console.log(1);")
        server.start(extra=["--http-port", "0", "--static-dir", site])
        port = http_port(server)
        assert fetch(port, "/ui")[2] == b"<p>fixture</p>"
        status, headers, body = fetch(port, "/ui/assets/app.js")
        assert status == 200 and body == b"console.log(1);", body
        assert fetch(port, "/ui/missing.js")[0] == 404
        assert fetch(port, "/ui/../proj/db/LOCK")[0] == 404
    finally:
        server.cleanup()


def main(binary):
    server = qclient.Server(binary)
    try:
        server.start(extra=["--http-port", "0"])
        port = http_port(server)
        check_empty_and_protocol(port)
        client = server.client()
        check_committed_layout(server, port, client)
        client.close()
    finally:
        server.cleanup()
    check_unopened_database(binary)
    check_static_dir(binary)


if __name__ == "__main__":
    qclient.run_main(main)
