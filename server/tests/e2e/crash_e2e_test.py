"""SIGKILL while a client commits in a loop: after every restart each
acknowledged commit is there."""
import random
import threading
import time

from qclient import Server, node, run_main

ROUNDS = 5


def commit_loop(server, first_id, acked, stop):
    """Commits one node per batch until the connection breaks."""
    try:
        c = server.client()
    except OSError:
        return
    nid = first_id
    try:
        while not stop.is_set():
            f = "c%d.py" % nid
            reply = c.request("commitBatch", changedFiles=[f], nodes=[node(nid, file=f)], edges=[])
            if reply.get("ok") is not True:
                raise AssertionError("commit refused: %r" % reply)
            acked.append(nid)
            nid += 1
    except (OSError, EOFError):
        pass  # the server was killed under us
    finally:
        c.close()


def main(binary):
    rng = random.Random(7)
    server = Server(binary)
    acked = []
    try:
        for round_no in range(ROUNDS):
            server.start()
            c = server.client()
            missing = [n for n in acked if c.request("nodeExists", id=str(n)) != {"value": True}]
            assert not missing, "round %d lost acknowledged commits %r" % (round_no, missing[:10])
            c.close()
            stop = threading.Event()
            before = len(acked)
            workers = [threading.Thread(target=commit_loop, args=(server, (round_no * 4 + k + 1) * 1_000_000,
                                                                  acked, stop)) for k in range(2)]
            for w in workers:
                w.start()
            # Up to 20 commits or 10 s, but at least one acknowledged commit
            # before the kill: a loaded machine may take seconds for the first.
            start = time.time()
            while len(acked) < before + 20 and time.time() < start + 10 or \
                    len(acked) == before and time.time() < start + 30:
                time.sleep(0.005)
            time.sleep(rng.uniform(0.0, 0.2))
            server.kill()
            stop.set()
            for w in workers:
                w.join(10)
            assert len(acked) > before, "no commit acknowledged in round %d" % round_no
        server.start()
        c = server.client()
        assert c.request("nodeCount")["count"] >= len(acked)
        missing = [n for n in acked if c.request("nodeExists", id=str(n)) != {"value": True}]
        assert not missing, "lost acknowledged commits %r" % missing[:10]
        c.close()
        print("acknowledged commits checked:", len(acked))
    finally:
        server.cleanup()


if __name__ == "__main__":
    run_main(main)
