#!/usr/bin/env python3
"""Generates the C++ node table of the prism syntax tree from the package.

The npm package ships no node definition file of its own, only code generated
from one: src/deserialize.js reads every node kind's fields from the
serialized tree in order (which is exactly what a decoder needs), and
src/nodes.js names those fields in each node class's constructor. This script
reads both as text (nothing of the package is run), checks that they agree,
and writes one header with the node kinds, the field kinds in serialized
order and, per kind, the index of each field by its snake_case name.

Any construct it does not recognise stops the build: a different package
version must be looked at, not decoded by guess.

usage: gen_node_table.py SRC_DIR OUTPUT_HEADER
"""

import re
import sys

# Read expressions of deserialize.js and the field kinds they stand for.
READS = {
    "readRequiredNode()": "Node",
    "readOptionalNode()": "OptionalNode",
    "Array.from({ length: buffer.readVarInt() }, readRequiredNode)": "NodeList",
    "readRequiredConstant()": "Constant",
    "readOptionalConstant()": "OptionalConstant",
    "Array.from({ length: buffer.readVarInt() }, readRequiredConstant)": "ConstantList",
    "buffer.readLocation()": "Location",
    "buffer.readOptionalLocation()": "OptionalLocation",
    "buffer.readStringField(flags)": "String",
    "readInteger()": "Integer",
    "buffer.readDouble()": "Double",
    "buffer.readByte()": "UInt8",
    "buffer.readVarInt()": "UInt32",
}

HEADER_ARGS = ["nodeID", "location", "flags = buffer.readVarInt()"]


def fail(message):
    sys.stderr.write("gen_node_table.py: " + message + "\n")
    sys.exit(1)


def split_top_level(text):
    parts, depth, current = [], 0, []
    for ch in text:
        if ch in "({[":
            depth += 1
        elif ch in ")}]":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append("".join(current).strip())
            current = []
        else:
            current.append(ch)
    parts.append("".join(current).strip())
    return parts


def snake_case(name):
    name = name.rstrip("_")  # arguments_ stands for the reserved word
    return re.sub(r"(?<=[a-z0-9])([A-Z])", r"_\1", name).lower()


def read_constructors(nodes_js):
    constructors = {}
    for match in re.finditer(r"export class (\w+) \{(.*?)\n  constructor\(([^)]*)\)", nodes_js, re.S):
        params = [p.strip() for p in match.group(3).split(",")]
        constructors[match.group(1)] = params
    return constructors


def read_cases(deserialize_js):
    start = deserialize_js.find("function readRequiredNode()")
    end = deserialize_js.find("function readOptionalNode()")
    if start < 0 or end < 0:
        fail("readRequiredNode not found in deserialize.js")
    body = deserialize_js[start:end]
    cases = []
    pattern = re.compile(
        r"case (\d+):\s*\n\s*(buffer\.readUint32\(\);\s*\n\s*)?return new nodes\.(\w+)\((.*)\);\s*\n")
    for match in pattern.finditer(body):
        cases.append((int(match.group(1)), match.group(2) is not None, match.group(3),
                      split_top_level(match.group(4))))
    if len(cases) != body.count("case "):
        fail("a node case of deserialize.js has an unexpected shape")
    return cases


def version_of(deserialize_js):
    parts = []
    for key in ("MAJOR_VERSION", "MINOR_VERSION", "PATCH_VERSION"):
        match = re.search(r"const %s = (\d+);" % key, deserialize_js)
        if not match:
            fail(key + " not found in deserialize.js")
        parts.append(int(match.group(1)))
    return parts


def main():
    if len(sys.argv) != 3:
        fail("usage: gen_node_table.py SRC_DIR OUTPUT_HEADER")
    src_dir, output = sys.argv[1], sys.argv[2]
    with open(src_dir + "/deserialize.js", encoding="utf-8") as f:
        deserialize_js = f.read()
    with open(src_dir + "/nodes.js", encoding="utf-8") as f:
        nodes_js = f.read()

    version = version_of(deserialize_js)
    constructors = read_constructors(nodes_js)
    cases = read_cases(deserialize_js)
    if [c[0] for c in cases] != list(range(1, len(cases) + 1)):
        fail("node kinds are not numbered 1..N in order")

    kinds = []
    for number, skips_offset, name, args in cases:
        if args[:3] != HEADER_ARGS:
            fail("%s does not start with the node header" % name)
        params = constructors.get(name)
        if params is None or params[:3] != ["nodeID", "location", "flags"]:
            fail("no constructor of %s in nodes.js" % name)
        reads, names = args[3:], params[3:]
        if len(reads) != len(names):
            fail("%s reads %d fields but names %d" % (name, len(reads), len(names)))
        fields = []
        for read, field in zip(reads, names):
            if read not in READS:
                fail("%s.%s: unknown read %r" % (name, field, read))
            fields.append((snake_case(field), READS[read]))
        kinds.append((number, name, skips_offset, fields))

    out = []
    w = out.append
    w("// Generated by third_party/prism/gen_node_table.py from the prism package's")
    w("// deserializer and node classes. Do not edit.")
    w("#pragma once")
    w("")
    w("#include <cstdint>")
    w("")
    w("namespace tessary::prism_table {")
    w("")
    w("inline constexpr uint8_t kMajorVersion = %d;" % version[0])
    w("inline constexpr uint8_t kMinorVersion = %d;" % version[1])
    w("inline constexpr uint8_t kPatchVersion = %d;" % version[2])
    w("")
    w("// How one field is serialized and stored.")
    w("enum class FieldKind : uint8_t {")
    for kind in dict.fromkeys(READS.values()):
        w("  %s," % kind)
    w("};")
    w("")
    w("// Node kinds by their serialized number.")
    w("enum class NodeKind : uint8_t {")
    for number, name, _, _ in kinds:
        w("  %s = %d," % (name, number))
    w("};")
    w("inline constexpr int kNodeKindCount = %d;" % len(kinds))
    w("")
    w("struct KindInfo {")
    w("  const char* name;")
    w("  // The node carries a 4-byte offset between its location and its flags.")
    w("  bool skips_offset;")
    w("  uint8_t field_count;")
    w("  const FieldKind* fields;")
    w("};")
    w("")
    for number, name, _, fields in kinds:
        if fields:
            w("inline constexpr FieldKind k%sFields[] = {%s};" % (
                name, ", ".join("FieldKind::" + k for _, k in fields)))
    w("")
    w("// Indexed by the kind number; entry 0 is unused.")
    w("inline constexpr KindInfo kKinds[%d] = {" % (len(kinds) + 1))
    w('  {"", false, 0, nullptr},')
    for number, name, skips, fields in kinds:
        w('  {"%s", %s, %d, %s},' % (name, "true" if skips else "false", len(fields),
                                     ("k%sFields" % name) if fields else "nullptr"))
    w("};")
    w("")
    w("// The index of each field within its node, by name.")
    w("namespace field {")
    for number, name, _, fields in kinds:
        if not fields:
            continue
        w("namespace %s {" % name)
        for index, (field, _) in enumerate(fields):
            w("inline constexpr uint8_t %s = %d;" % (field, index))
        w("}  // namespace %s" % name)
    w("}  // namespace field")
    w("")
    w("}  // namespace tessary::prism_table")
    text = "\n".join(out) + "\n"

    try:
        with open(output, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(output, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
