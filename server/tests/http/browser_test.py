"""Browser test of the code map: Debian's headless Chromium, driven over its
DevTools protocol, opens /ui of a server that holds examples/sample-project
as analysed and laid out by tessary-orchestrator (analyze, then layout
--commit). The map must draw its cells and region hulls (a screenshot is
saved beside the test's build output), a search must find a known function,
a click on its cell must show its details, a commit must show without a
reload of the page, and the live layout must settle.
A page of another origin must be able to use neither the HTTP API nor the
--ws-port listener, while the map's own page may use both.

Usage: browser_test.py QUOR_SERVER TESSARY_ORCHESTRATOR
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
HERE = os.path.dirname(os.path.abspath(__file__))
PAGE_DIR = os.path.join(HERE, "browser_page")
SAMPLE = os.path.join(HERE, "..", "..", "..", "examples", "sample-project")
# Generous: the machine may be busy with a parallel build or test run.
TIMEOUT = 90


def start_chromium(profile):
    args = [CHROMIUM, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--remote-debugging-port=0", "about:blank"]
    # Chromium refuses to start as root with its sandbox on.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        args.insert(1, "--no-sandbox")
    proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    marker = os.path.join(profile, "DevToolsActivePort")
    deadline = time.time() + TIMEOUT
    while time.time() < deadline:
        if os.path.exists(marker):
            with open(marker) as f:
                parts = f.read().split("\n")
            if len(parts) >= 2 and parts[0].isdigit():
                return proc, int(parts[0])
        if proc.poll() is not None:
            break
        time.sleep(0.05)
    proc.kill()
    raise AssertionError("chromium did not open its DevTools port")


class Tab:
    """One page over the DevTools protocol: calls, and the page's console
    errors and exceptions as they arrive."""

    def __init__(self, ws):
        self.ws = ws
        self.next_id = 0
        self.problems = []

    async def call(self, method, **params):
        self.next_id += 1
        await self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            reply = json.loads(await asyncio.wait_for(self.ws.recv(), TIMEOUT))
            event = reply.get("method")
            if event == "Runtime.exceptionThrown":
                self.problems.append(reply["params"]["exceptionDetails"].get("exception", {}).get("description", "?"))
            elif event == "Runtime.consoleAPICalled" and reply["params"]["type"] == "error":
                self.problems.append(" ".join(str(a.get("value", a.get("description"))) for a in reply["params"]["args"]))
            if reply.get("id") == self.next_id:
                if "error" in reply:
                    raise AssertionError("%s: %s" % (method, reply["error"]))
                return reply.get("result", {})

    async def eval(self, expression):
        """The value of a page expression (awaited when it is a promise)."""
        r = await self.call("Runtime.evaluate", expression=expression, awaitPromise=True, returnByValue=True)
        if "exceptionDetails" in r:
            raise AssertionError("page error in %s: %s" % (expression[:80], r["exceptionDetails"]))
        return r.get("result", {}).get("value")

    async def wait_for(self, expression, what):
        deadline = time.time() + TIMEOUT
        while time.time() < deadline:
            value = await self.eval(expression)
            if value:
                return value
            await asyncio.sleep(0.1)
        raise AssertionError("timed out waiting for " + what)

    async def open(self, url):
        await self.call("Runtime.enable")
        await self.call("Page.enable")
        await self.call("Emulation.setDeviceMetricsOverride", width=1280, height=800, deviceScaleFactor=1, mobile=False)
        await self.call("Page.navigate", url=url)
        await self.wait_for("document.readyState === 'complete'", "the page to load " + url)


async def with_tab(devtools_port, body):
    conn = http.client.HTTPConnection("127.0.0.1", devtools_port, timeout=TIMEOUT)
    conn.request("PUT", "/json/new?about:blank")
    target = json.loads(conn.getresponse().read())
    conn.close()
    async with websockets.connect(target["webSocketDebuggerUrl"], max_size=None, open_timeout=TIMEOUT) as ws:
        return await body(Tab(ws))


# What a page can reach: the graph stream of the HTTP API, its live layout
# socket and the --ws-port socket with a hello and an openDatabase.
PROBE = """(async () => {
  const api = %(api)s, wsPort = %(ws_port)d, out = {};
  try { out.fetch = (await fetch(api + "/api/stats")).status; } catch (e) { out.fetch = "refused"; }
  const socket = (url, send) => new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.binaryType = "arraybuffer";
    let opened = false;
    const done = (what) => { try { ws.close(); } catch (_) {} resolve(what); };
    ws.onopen = () => { opened = true; if (send) ws.send(send); else done("open"); };
    ws.onmessage = () => done("answered");
    ws.onerror = () => { if (!opened) done("refused"); };
    ws.onclose = () => done(opened ? "closed" : "refused");
    setTimeout(() => done(opened ? "open" : "timeout"), %(timeout_ms)d);
  });
  out.live = await socket(api.replace(/^http/, "ws") + "/api/layout-live?maxNodes=0", null);
  // A hello request in MessagePack: {"requestId":"1","cmd":"hello"}.
  const hello = new Uint8Array([0x82, 0xa9, ...new TextEncoder().encode("requestId"), 0xa1, 0x31,
                                0xa3, ...new TextEncoder().encode("cmd"), 0xa5, ...new TextEncoder().encode("hello")]);
  out.ws = await socket("ws://127.0.0.1:" + wsPort + "/", hello);
  return out;
})()"""


def probe(api, ws_port):
    return PROBE % {"api": json.dumps(api), "ws_port": ws_port, "timeout_ms": TIMEOUT * 500}


def analyse_sample(orchestrator, server, root):
    project = os.path.join(root, "sample")
    shutil.copytree(SAMPLE, project, ignore=shutil.ignore_patterns(".tessary"))
    os.makedirs(os.path.join(project, ".tessary"))
    config = os.path.join(project, "tessary.config.yaml")
    for args in (["analyze", "--force"], ["layout", "--commit"]):
        run = subprocess.run([orchestrator, args[0], "--config", config, "--socket", server.sock] + args[1:],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=TIMEOUT * 3)
        assert run.returncode == 0, run.stdout.decode("utf-8", "replace")[-3000:]


async def check_map(tab, port, screenshot, commit_node):
    await tab.open("http://127.0.0.1:%d/ui/" % port)
    await tab.wait_for("window.quorMap && window.quorMap.ready && true", "the map's module")
    await tab.eval("window.quorMap.ready.then(() => true)")
    cells = int(await tab.eval("document.body.dataset.cells"))
    hulls = int(await tab.eval("document.body.dataset.hulls"))
    assert cells >= 20 and hulls >= 5, (cells, hulls)
    # The canvas holds the drawing: cell colours and dark hull outlines.
    drawn = await tab.wait_for("""(() => {
      const c = document.getElementById("map"), d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
      let cell = 0, outline = 0;
      for (let k = 0; k < d.length; k += 4) {
        const [r, g, b] = [d[k], d[k + 1], d[k + 2]];
        if (b > r + 40) cell++;                      // the blue of functions
        if (r < 90 && g < 90 && b < 110) outline++;  // hull strokes
      }
      return cell > 2000 && outline > 200 ? {cell, outline} : null;
    })()""", "cells and hulls on the canvas")
    assert drawn, drawn
    shot = await tab.call("Page.captureScreenshot", format="png")
    with open(screenshot, "wb") as f:
        f.write(base64.b64decode(shot["data"]))

    # Search: the function total_area of src/geometry/mod.rs.
    matches = await tab.eval("window.quorMap.search('total_area')")
    assert matches == 1, matches
    await tab.wait_for("!document.getElementById('results').hidden && "
                       "document.getElementById('result-list').textContent.includes('src/geometry/mod.rs')", "the match list")
    # A click on its cell (where the view moved to) shows its details.
    await tab.eval("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true})), true")
    await tab.wait_for("document.getElementById('details').hidden", "the selection to clear")
    await tab.wait_for("!window.quorMap.view.anim", "the view to settle")
    x, y = await tab.eval("""(() => {
      const m = window.quorMap, s = m.state.model.names.indexOf('total_area');
      const cells = m.state.cells; let i = -1;
      for (let k = 0; k < cells.n; k++) if (cells.slot[k] === s) i = k;
      const v = m.view.view, r = document.getElementById('map').getBoundingClientRect();
      return [r.left + cells.cx[i] * v.s + v.x, r.top + cells.cy[i] * v.s + v.y];
    })()""")
    for kind in ("mousePressed", "mouseReleased"):
        await tab.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left", buttons=1, clickCount=1,
                       pointerType="mouse")
    await tab.wait_for("document.getElementById('details').dataset.loaded", "the node details")
    details = await tab.eval("""({name: document.getElementById('d-name').textContent,
      kind: document.getElementById('d-kind').textContent, file: document.getElementById('d-file').textContent,
      line: document.getElementById('d-line').textContent})""")
    assert details == {"name": "total_area", "kind": "FUNCTION", "file": "src/geometry/mod.rs", "line": "6"}, details
    neighbours = await tab.wait_for("(t => t !== 'loading…' && t)(document.getElementById('d-neighbours').textContent)",
                                    "the neighbours")
    assert "<closure>" in neighbours, neighbours

    # A commit shows without reloading the page: the map reloads itself.
    loaded = await tab.eval("window.quorMap.state.loadedAt")
    await asyncio.get_running_loop().run_in_executor(None, commit_node)
    await tab.wait_for("window.quorMap.state.loadedAt > %d && !window.quorMap.state.loading" % loaded,
                       "the map to reload after a commit")
    assert await tab.eval("window.quorMap.state.model.names.includes('added_later')")

    # The live layout runs on the server and settles.
    await tab.eval("document.getElementById('live').click(), true")
    text = await tab.wait_for("(t => t.startsWith('settled') && t)(document.getElementById('live-text').textContent)",
                              "the live layout to settle")
    assert "cost" in text, text
    assert tab.problems == [], tab.problems


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def __init__(self, *a, **kw):
        super().__init__(*a, directory=PAGE_DIR, **kw)

    def log_message(self, *a):
        pass


def main(binary, orchestrator):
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
        server.start(ws=True, extra=["--http-port", "0"])
        port = http_port(server)
        analyse_sample(orchestrator, server, server.root)
        chromium, devtools = start_chromium(profile)

        def commit_node():
            client = server.client()
            qclient.commit(client, ["src/later.rs"], [qclient.node("later", "FUNCTION", "added_later", "src/later.rs")], [])
            client.close()

        asyncio.run(with_tab(devtools, lambda tab: check_map(tab, port, screenshot, commit_node)))
        print("screenshot: " + screenshot)

        own_api = "http://127.0.0.1:%d" % port

        async def own(tab):
            await tab.open(own_api + "/ui/")
            return await tab.eval(probe(own_api, server.ws_port))

        mine = asyncio.run(with_tab(devtools, own))
        assert mine == {"fetch": 200, "live": "open", "ws": "answered"}, mine

        async def foreign(tab):
            await tab.open("http://127.0.0.1:%d/index.html" % other.server_address[1])
            return await tab.eval(probe(own_api, server.ws_port))

        theirs = asyncio.run(with_tab(devtools, foreign))
        assert theirs == {"fetch": "refused", "live": "refused", "ws": "refused"}, theirs
        foreign_origin = "http://127.0.0.1:%d" % other.server_address[1]
        assert fetch(port, "/api/stats", headers={"Origin": foreign_origin})[0] == 403
        assert "origin '%s'" % foreign_origin in server.log(), server.log()[-2000:]
    finally:
        if chromium:
            chromium.kill()
            chromium.wait()
        other.shutdown()
        shutil.rmtree(profile, ignore_errors=True)
        server.cleanup()


if __name__ == "__main__":
    qclient.run_main(lambda binary: main(binary, sys.argv[2]))
