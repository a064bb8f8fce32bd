"""Independent check of the resolver exchange with python3-msgpack.

Reads DIR/request.msgpack, compares it with DIR/expected.json (values and
key order: the request's own keys as written, node objects in ascending
byte order), then writes DIR/reply.msgpack, a reply with commands in map,
array, binary-key and integer-key forms.
"""
import json
import sys

import msgpack


def same(a, b, path="$"):
    if isinstance(a, dict) != isinstance(b, dict):
        raise AssertionError(f"{path}: {a!r} != {b!r}")
    if isinstance(a, dict):
        if list(a.keys()) != list(b.keys()):
            raise AssertionError(f"{path}: keys {list(a.keys())} != {list(b.keys())}")
        for k in a:
            same(a[k], b[k], f"{path}.{k}")
    elif isinstance(a, list):
        if len(a) != len(b):
            raise AssertionError(f"{path}: length {len(a)} != {len(b)}")
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{path}[{i}]")
    elif type(a) is not type(b) or a != b:
        raise AssertionError(f"{path}: {a!r} ({type(a).__name__}) != {b!r} ({type(b).__name__})")


def sorted_objects(value):
    if isinstance(value, dict):
        return {k: sorted_objects(value[k]) for k in sorted(value, key=lambda k: k.encode())}
    if isinstance(value, list):
        return [sorted_objects(v) for v in value]
    return value


def main(folder):
    with open(f"{folder}/request.msgpack", "rb") as f:
        raw = f.read()
    request = msgpack.unpackb(raw, raw=False)
    with open(f"{folder}/expected.json", encoding="utf-8") as f:
        expected = json.load(f)
    wanted = {"cmd": expected["cmd"], "nodes": sorted_objects(expected["nodes"])}
    for key in ("edges", "workspace_packages"):
        if expected.get(key):
            wanted[key] = sorted_objects(expected[key])
    if "workspace_packages" in wanted:
        # Packages keep their field order: name, entry_point, package_dir.
        wanted["workspace_packages"] = [
            {k: p[k] for k in ("name", "entry_point", "package_dir")} for p in wanted["workspace_packages"]]
    same(request, wanted)
    print("request matches")

    reply = {
        "status": "ok",
        "commands": [
            {"type": "emit_node", "id": "n1", "semantic_id": "s1", "node_type": "FUNCTION",
             "name": "f", "file": None, "exported": True, "metadata": '{"a":1}'},
            ["emit_edge", "n1", "n2", "CALLS"],
            {b"type": "emit_node", 0: "n3", "unknown": {"deep": [1, 2, 3]}},
        ],
        "error": None,
    }
    with open(f"{folder}/reply.msgpack", "wb") as f:
        f.write(msgpack.packb(reply, use_bin_type=True))


if __name__ == "__main__":
    main(sys.argv[1])
