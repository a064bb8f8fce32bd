"""Helpers shared by the end-to-end tests of quor-server.

They start the real binary on a fresh temporary directory with a short
socket path, and speak its framed MessagePack protocol with an independent
encoder (python3-msgpack).
"""
import os
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import time

import msgpack

MAX_FRAME = 100 * 1024 * 1024

# How long a wait that only guards against a hang may last (replies, exits).
# Generous: the sanitizer tree on two busy processors answers some requests a
# hundred times slower than a release build on an idle machine, and the
# test's own CTest time-out still ends a real hang. Waits that a test
# measures are its own.
WAIT = 300.0


def pack(obj):
    return msgpack.packb(obj, use_bin_type=True)


def unpack(data):
    return msgpack.unpackb(data, raw=False, strict_map_key=False)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Client:
    """One Unix-socket connection; request() sends one frame, reads one."""

    def __init__(self, path, timeout=WAIT):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(path)
        self.next_id = 0

    def close(self):
        self.sock.close()

    def send_frame(self, payload):
        self.sock.sendall(struct.pack(">I", len(payload)) + payload)

    def recv_exact(self, n):
        buf = bytearray()
        while len(buf) < n:
            chunk = self.sock.recv(n - len(buf))
            if not chunk:
                raise EOFError("connection closed")
            buf += chunk
        return bytes(buf)

    def recv(self):
        (length,) = struct.unpack(">I", self.recv_exact(4))
        return unpack(self.recv_exact(length))

    def send(self, cmd, request_id=None, **fields):
        msg = {"cmd": cmd}
        msg.update(fields)
        if request_id is None:
            self.next_id += 1
            request_id = "r%d" % self.next_id
        if request_id is not False:
            msg["requestId"] = request_id
        self.send_frame(pack(msg))
        return request_id

    def request(self, cmd, **fields):
        """One reply; binding rows that came in chunks are joined into one
        list under their key ("results" or "violations")."""
        rid = self.send(cmd, **fields)
        reply = self.recv()
        rows = next((k for k in ("results", "violations") if k in reply and "chunkIndex" in reply), None)
        while rows and reply.get("done") is False:
            more = self.recv()
            assert more.get("requestId") == reply.get("requestId"), (cmd, more)
            if "error" in more:
                reply = more
                break
            joined = reply[rows]
            joined.extend(more[rows])
            more[rows] = joined
            reply = more
        if rows and "error" not in reply:
            del reply["done"], reply["chunkIndex"]
        if rid is not False:
            assert reply.get("requestId") == rid, (cmd, reply)
            del reply["requestId"]
        return reply


class Server:
    """The quor-server process on a temporary directory.

    The directory, with the database, data dir, socket and log, lives under
    /tmp with a short name so that the socket path stays well under the
    Unix limit; stop() kills the process if it still runs.
    """

    def __init__(self, binary, root=None, extra=()):
        self.binary = binary
        self.root = root or tempfile.mkdtemp(prefix="qe2e", dir="/tmp")
        self.db = os.path.join(self.root, "proj", "db")
        self.data = os.path.join(self.root, "data")
        self.sock = os.path.join(self.root, "s.sock")
        self.extra = list(extra)
        self.proc = None
        self.log_path = None
        self.ws_port = None
        self.starts = 0

    def start(self, ws=False, extra=()):
        os.makedirs(os.path.dirname(self.db), exist_ok=True)
        for attempt in range(5):
            args = [self.binary, self.db, "--socket", self.sock, "--data-dir", self.data] + self.extra + list(extra)
            if ws:
                self.ws_port = free_port()
                args += ["--ws-port", str(self.ws_port)]
            self.starts += 1
            self.log_path = os.path.join(self.root, "server%d.log" % self.starts)
            log = open(self.log_path, "wb")
            self.proc = subprocess.Popen(args, stdout=log, stderr=subprocess.STDOUT)
            log.close()
            if self._wait_ready(ws):
                return self
            self.kill()
        raise RuntimeError("server did not start:\n" + self.log())

    def _wait_ready(self, ws):
        deadline = time.time() + WAIT
        while time.time() < deadline:
            if self.proc.poll() is not None:
                return False
            text = self.log()
            if "Listening on" in text and (not ws or "WebSocket listening" in text):
                try:
                    c = Client(self.sock, timeout=2)
                    c.close()
                    return True
                except OSError:
                    pass
            time.sleep(0.02)
        return False

    def log(self):
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def client(self, hello=3):
        c = Client(self.sock)
        if hello is not None:
            reply = c.request("hello", protocolVersion=hello) if hello else c.request("hello")
            assert reply["ok"] is True, reply
        return c

    def wait_exit(self, timeout=WAIT):
        return self.proc.wait(timeout=timeout)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def sanitizer_reports(self):
        """Lines of sanitizer reports in any log of this server's runs."""
        found = []
        for name in sorted(os.listdir(self.root)):
            if name.startswith("server") and name.endswith(".log"):
                with open(os.path.join(self.root, name), "rb") as f:
                    for line in f.read().decode("utf-8", "replace").splitlines():
                        if "ERROR: AddressSanitizer" in line or "runtime error:" in line:
                            found.append(name + ": " + line)
        return found

    def cleanup(self):
        """Kills the server, removes its directory, and fails the test when a
        sanitizer reported anything (unless the test is failing already)."""
        import sys
        self.kill()
        reports = self.sanitizer_reports() if os.path.isdir(self.root) else []
        shutil.rmtree(self.root, ignore_errors=True)
        if reports and sys.exc_info()[0] is None:
            raise AssertionError("sanitizer reports:\n" + "\n".join(reports[:20]))


def node(nid, ntype="FUNCTION", name=None, file=None, **kw):
    n = {"id": str(nid), "nodeType": ntype, "name": name or ("n%s" % nid), "file": file or "src/a.py"}
    n.update(kw)
    return n


def edge(src, dst, etype="CALLS"):
    return {"src": str(src), "dst": str(dst), "edgeType": etype}


def commit(client, files, nodes, edges, **kw):
    reply = client.request("commitBatch", changedFiles=files, nodes=nodes, edges=edges, **kw)
    assert reply.get("ok") is True, reply
    return reply["delta"]


def run_main(fn):
    """Runs fn(binary) and exits with its status; failures print and exit 1."""
    import sys
    import traceback
    try:
        fn(sys.argv[1])
    except Exception:
        traceback.print_exc()
        sys.exit(1)
    print("OK")
