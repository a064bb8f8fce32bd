"""Faults that must hold: a client that stops reading a stream holds
neither writers nor the shutdown off for ever; writes failing in the store
answer an error; SIGTERM still ends the process with a failing flush."""
import os
import shutil
import signal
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


def failing_store_answers_errors(server):
    server.start()
    c = server.client()
    assert c.request("nodeCount") == {"count": STREAMED_NODES + 1}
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
        failing_store_answers_errors(server)
    finally:
        server.cleanup()


if __name__ == "__main__":
    run_main(main)
