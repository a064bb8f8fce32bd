#!/usr/bin/python3
"""Streaming plugin stand-in.

Reads {"bindings": {...}} lines from standard input and prints one emitted
node per row (id "<prefix>:<value of X>", type PLUGIN_FACT) and, with
--edges, an edge from that node to the row's X. Options shape the output:
  --prefix P      id prefix and node name (default "fact")
  --file F        the nodes' file (default: none, so the virtual file)
  --edges         also emit an edge per row
  --messy         blank lines, padding and CRLF line ends around the records
  --bad-line      an undecodable line after the first record
  --extra N       N more nodes (ids "<prefix>:extra:<i>") after the rows
  --raw LINE      LINE printed as it is after the rows (repeatable)
  --no-read       exit at once without reading the input
  --exit N        exit status
  --talk MB       first write MB megabytes of blank lines to stdout and of
                  text to stderr, before reading any input
"""
import argparse
import json
import sys


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--prefix", default="fact")
    p.add_argument("--file")
    p.add_argument("--edges", action="store_true")
    p.add_argument("--messy", action="store_true")
    p.add_argument("--bad-line", action="store_true")
    p.add_argument("--extra", type=int, default=0)
    p.add_argument("--raw", action="append", default=[])
    p.add_argument("--no-read", action="store_true")
    p.add_argument("--exit", type=int, default=0)
    p.add_argument("--talk", type=int, default=0)
    a = p.parse_args()

    out = sys.stdout
    if a.talk:
        chunk_out = (" " * 1023 + "\n") * 1024
        chunk_err = ("x" * 1023 + "\n") * 1024
        for _ in range(a.talk):
            out.write(chunk_out)
            sys.stderr.write(chunk_err)
        out.flush()
        sys.stderr.flush()
    if a.no_read:
        sys.exit(a.exit)

    def emit(record):
        line = json.dumps(record)
        if a.messy:
            out.write("\n   \t\n  " + line + "   \r\n")
        else:
            out.write(line + "\n")

    first = True
    for raw in sys.stdin:
        row = json.loads(raw)["bindings"]
        x = str(row.get("X"))
        node = {"type": "emit_node", "id": f"{a.prefix}:{x}", "semantic_id": f"{a.prefix}:{x}",
                "node_type": "PLUGIN_FACT", "name": a.prefix, "metadata": json.dumps({"row": row})}
        if a.file is not None:
            node["file"] = a.file
        emit(node)
        if a.edges:
            emit(["emit_edge", f"{a.prefix}:{x}", x, "FACT_OF"])
        if first and a.bad_line:
            out.write("{not json\n")
        first = False
    for i in range(a.extra):
        emit(["emit_node", f"{a.prefix}:extra:{i}", None, "PLUGIN_FACT", a.prefix])
    for line in a.raw:
        out.write(line + "\n")
    out.flush()
    sys.exit(a.exit)


if __name__ == "__main__":
    main()
