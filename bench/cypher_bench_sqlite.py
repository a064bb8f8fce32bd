#!/usr/bin/env python3
"""The SQLite side of cypher_bench's Datalog rows.

Usage: cypher_bench_sqlite.py <edges.csv> <db path> <start id> <reps> [<closure: 1 or 0>]

Loads the CALLS edges (src,dst per line) into an SQLite database on disk with
an index on the source, then times, as the median of <reps> runs after one
warm-up, the recursive CTE of the nodes reachable from <start id> and the one
of the whole transitive closure, and prints one JSON object:
{"load_ms", "reach_first", "reach": {"ms", "count"}, "closure": {"ms", "count"}}
where reach_first is the first reach query on the database opened afresh;
the closure is left out (its count -1) when the fifth argument is 0.
"""
import json
import os
import sqlite3
import sys
import time

REACH = """WITH RECURSIVE r(x) AS (SELECT dst FROM e WHERE src = ?
           UNION SELECT e.dst FROM r JOIN e ON e.src = r.x) SELECT count(*) FROM r"""
CLOSURE = """WITH RECURSIVE p(x, y) AS (SELECT src, dst FROM e
             UNION SELECT p.x, e.dst FROM p JOIN e ON e.src = p.y) SELECT count(*) FROM p"""


def timed(conn, sql, args, reps):
    times, count = [], 0
    for r in range(reps + 1):
        t0 = time.perf_counter()
        count = conn.execute(sql, args).fetchone()[0]
        if r > 0:
            times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    return {"ms": times[len(times) // 2], "count": count}


def main():
    edges, db, start, reps = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
    closure = len(sys.argv) < 6 or sys.argv[5] != "0"
    if os.path.exists(db):
        os.remove(db)
    conn = sqlite3.connect(db)
    t0 = time.perf_counter()
    conn.execute("CREATE TABLE e(src INTEGER, dst INTEGER)")
    with open(edges) as f:
        conn.executemany("INSERT INTO e VALUES (?, ?)", (tuple(map(int, line.split(","))) for line in f))
    conn.execute("CREATE INDEX e_src ON e(src)")
    conn.commit()
    load_ms = (time.perf_counter() - t0) * 1000
    conn.close()
    # The first query on the database opened afresh (its file in the page
    # cache, as after a restart).
    conn = sqlite3.connect(db)
    t0 = time.perf_counter()
    first = conn.execute(REACH, (start,)).fetchone()[0]
    reach_first = {"ms": (time.perf_counter() - t0) * 1000, "count": first}
    out = {"load_ms": load_ms, "reach_first": reach_first, "reach": timed(conn, REACH, (start,), reps),
           "closure": timed(conn, CLOSURE, (), max(1, reps // 5)) if closure else {"ms": 0, "count": -1}}
    print(json.dumps(out))


if __name__ == "__main__":
    main()
