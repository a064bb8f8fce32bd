"""Faults that must hold: a client that stops reading a stream holds
neither writers nor the shutdown off for ever; a client that arms bulk load
and dies does not leave the server in bulk-load mode; one that stalls inside
a frame loses its connection; writes failing in the store answer an error;
SIGTERM still ends the process with a failing flush."""
import os
import shutil
import signal
import socket
import struct
import threading
import time

from qclient import Server, commit, node, run_main

STREAMED_NODES = 30000  # megabytes of chunks: far more than the socket buffers hold


def stalled_stream_does_not_block(server):
    c = server.client()
    nodes = [node(i, file="s%d.py" % (i % 10)) for i in range(1, STREAMED_NODES + 1)]
    commit(c, ["s%d.py" % i for i in range(10)], nodes, [])
    assert c.request("flush") == {"ok": True}
    stalled = server.client()
    stalled.send("queryNodes", query={"nodeType": "FUNCTION"})  # and never read
    time.sleep(0.5)  # the stream is under way and the buffers fill
    # A writer that needs the database exclusively.
    answered = {}

    def write():
        answered["reply"] = c.request("addNodes", nodes=[node(99999999, file="late.py")])

    writer = threading.Thread(target=write)
    started = time.time()
    writer.start()
    writer.join(25)
    assert not writer.is_alive(), "a stalled stream reader blocked a writer"
    assert answered["reply"] == {"ok": True}, answered
    assert time.time() - started < 25
    assert "Write error during streaming (implicit cancel)" in server.log(), server.log()
    # The shutdown flush is not held off either.
    server.signal(signal.SIGTERM)
    assert server.wait_exit(timeout=25) == 0, server.log()
    stalled.close()
    c.close()


def wait_for_log(server, text, limit=60):
    deadline = time.time() + limit
    while text not in server.log():
        assert time.time() < deadline, "no %r in the log:\n%s" % (text, server.log()[-3000:])
        time.sleep(0.05)


def dead_bulk_loader_ends_its_bulk_load(server):
    """An orchestrator killed during a full run armed bulk load and never
    ended it: every later commit of every client went unsynced."""
    server.start()
    armer = server.client()
    assert armer.request("beginBulkLoad") == {"ok": True}
    commit(armer, ["bulk.py"], [node(500001, file="bulk.py")], [])
    armer.sock.shutdown(socket.SHUT_RDWR)  # as the kernel does for a killed process
    armer.close()
    wait_for_log(server, "went away in bulk-load mode: bulk load ended, commits are synced again")
    c = server.client()
    commit(c, ["after.py"], [node(500002, file="after.py")], [])
    server.kill()
    server.start()
    c = server.client()
    for nid in (500001, 500002):
        assert c.request("getNode", id=str(nid))["node"]["file"] in ("bulk.py", "after.py")
    c.close()


def half_frame_stall_is_dropped(server):
    """A client that sends half a frame and stalls held two threads for ever."""
    server.kill()
    os.environ["QUOR_READ_TIMEOUT_SECS"] = "0.5"
    try:
        server.start()
    finally:
        del os.environ["QUOR_READ_TIMEOUT_SECS"]
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(60)
    s.connect(server.sock)
    s.sendall(struct.pack(">I", 100) + b"\x81")
    assert s.recv(16) == b"", "the server closes the stalled connection"
    s.close()
    wait_for_log(server, "read error: read time-out: no data for 0.5 s inside a frame")
    assert server.client().request("ping")["pong"] is True


def failing_store_answers_errors(server):
    server.start()
    c = server.client()
    assert c.request("nodeCount") == {"count": STREAMED_NODES + 3}  # and the two of the bulk load check
    # Directories turned into files make every segment write fail.
    for sub in ("segments", "manifests"):
        path = os.path.join(server.db, sub)
        shutil.rmtree(path)
        open(path, "w").close()
    failed = c.request("commitBatch", changedFiles=["b.py"], nodes=[node(2, file="b.py")], edges=[])
    assert "error" in failed and "ok" not in failed, failed
    assert c.request("addNodes", nodes=[node(3)]) == {"ok": True}  # buffered until the flush
    flushed = c.request("flush")
    assert flushed.get("error", "").startswith("IO error"), flushed
    server.signal(signal.SIGINT)
    assert server.wait_exit() == 0, server.log()
    text = server.log()
    assert "Flush failed for 'default'" in text and "Exiting" in text, text
    assert not os.path.exists(server.sock)


def main(binary):
    server = Server(binary)
    try:
        server.start()
        stalled_stream_does_not_block(server)
        dead_bulk_loader_ends_its_bulk_load(server)
        half_frame_stall_is_dropped(server)
        server.kill()
        failing_store_answers_errors(server)
    finally:
        server.cleanup()


if __name__ == "__main__":
    run_main(main)
