"""Browser test of the HTTP interface: Debian's headless Chromium loads a
test page from the server's own --static-dir; the page fetches
/api/graph-stream and watches /api/layout-live and writes what it received
into the page, which this test reads over the DevTools protocol. The same
page served from another origin must be refused. A screenshot of the page
is saved beside the test's build output.

Exits 77 (skipped) when /usr/bin/chromium is not installed."""
import asyncio
import base64
import http.client
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import qclient  # noqa: E402
import websockets  # noqa: E402

from http_e2e_test import fetch, http_port  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "browser_page")


def start_chromium(profile):
    args = [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--remote-debugging-port=0", "about:blank"]
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    marker = os.path.join(profile, "DevToolsActivePort")
    deadline = time.time() + 30
    while time.time() < deadline:
        if os.path.exists(marker):
            with open(marker) as f:
                parts = f.read().split("\n")
            if len(parts) >= 2 and parts[0].isdigit():
                return proc, int(parts[0])
        time.sleep(0.05)
    proc.kill()
    raise AssertionError("chromium did not open its DevTools port")


def new_page(devtools_port, url):
    conn = http.client.HTTPConnection("127.0.0.1", devtools_port, timeout=20)
    conn.request("PUT", "/json/new?" + url)
    target = json.loads(conn.getresponse().read())
    conn.close()
    return target["webSocketDebuggerUrl"]


async def run_page(devtools_port, url, screenshot=None):
    """Loads url in a new tab, waits for its #result and returns it."""
    async with websockets.connect(new_page(devtools_port, url), max_size=None) as ws:
        next_id = 0

        async def call(method, **params):
            nonlocal next_id
            next_id += 1
            await ws.send(json.dumps({"id": next_id, "method": method, "params": params}))
            while True:
                reply = json.loads(await ws.recv())
                if reply.get("id") == next_id:
                    return reply.get("result", {})

        deadline = time.time() + 60
        while time.time() < deadline:
            r = await call("Runtime.evaluate",
                           expression="(document.getElementById('result') || {}).textContent || ''",
                           returnByValue=True)
            text = r.get("result", {}).get("value", "")
            if text:
                if screenshot:
                    shot = await call("Page.captureScreenshot", format="png")
                    with open(screenshot, "wb") as f:
                        f.write(base64.b64decode(shot["data"]))
                return json.loads(text)
            await asyncio.sleep(0.1)
    raise AssertionError("the page did not finish: " + url)


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=PAGE_DIR, **kw)

    def log_message(self, *a):
        pass


def main(binary):
    if not os.path.exists(CHROMIUM):
        print("SKIPPED: %s is not installed (scripts/install-deps.sh installs chromium)" % CHROMIUM)
        sys.exit(77)
    screenshot = os.environ.get("QUOR_BROWSER_SCREENSHOT", os.path.join(tempfile.gettempdir(), "quor_browser.png"))
    server = qclient.Server(binary)
    profile = tempfile.mkdtemp(prefix="qchrome")
    other = http.server.ThreadingHTTPServer(("127.0.0.1", 0), QuietHandler)
    threading.Thread(target=other.serve_forever, daemon=True).start()
    chromium = None
    try:
        server.start(extra=["--http-port", "0", "--static-dir", PAGE_DIR])
        port = http_port(server)
        client = server.client()
        qclient.commit(client, [], [qclient.node(1, "FUNCTION", "alpha", "src/a.rs"),
                                    qclient.node(2, "FUNCTION", "beta", "src/a.rs")],
                       [qclient.edge(1, 2)])
        client.close()
        chromium, devtools = start_chromium(profile)

        own = asyncio.run(run_page(devtools, "http://127.0.0.1:%d/ui/index.html" % port, screenshot))
        assert own["errors"] == [], own
        assert own["stream"]["status"] == 200, own
        assert own["stream"]["types"][0] == "header" and own["stream"]["types"][-1] == "done", own
        assert sorted(own["stream"]["nodes"]) == ["alpha", "beta"], own
        frames = own["frames"]
        assert frames[0] == "started" and frames[-1] == "settled", frames
        assert "progress" in frames and "positions:16" in frames, frames
        assert own["closeCode"] == 1000, own

        foreign_url = "http://127.0.0.1:%d/index.html?api=http://127.0.0.1:%d" % (other.server_address[1], port)
        foreign = asyncio.run(run_page(devtools, foreign_url))
        assert foreign["stream"] is None and foreign["frames"] == [], foreign
        assert any(e.startswith("fetch") for e in foreign["errors"]), foreign
        assert "Forbidden" not in json.dumps(foreign)  # the page could not read the refusal either
        assert fetch(port, "/api/stats", headers={"Origin": foreign["origin"]})[0] == 403
        print("screenshot: " + screenshot)
    finally:
        if chromium:
            chromium.kill()
            chromium.wait()
        other.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
        server.cleanup()


if __name__ == "__main__":
    qclient.run_main(main)
