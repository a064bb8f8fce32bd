#!/usr/bin/env python3
"""Generates the node-type and key tables of the ESTree writer.

Reads the node interfaces of @typescript-eslint/types (ast-spec.d.ts) and
the child keys of @typescript-eslint/visitor-keys (with the base keys of
eslint-visitor-keys it extends), as text; nothing of either package is run.

For every node type it emits the keys a node of that type carries, each with
the empty value written when the converter sets none (an empty array, false
or null) and whether the key belongs to every form of the type (written
always) or only to some (written only when set: the "regex" of a regular
expression literal, the "body" of a module declaration without one).
Keys marked deprecated are left out (they alias other keys). Non-child
keys come first in ascending order, then the child keys in the
order they appear in the source.

usage: generate_node_tables.py AST_SPEC_D_TS TS_VISITOR_KEYS_JS ESLINT_VISITOR_KEYS_JS OUTPUT
"""
import re
import sys


# Node types this tree has beyond the published ones: parenthesised
# expressions are kept as nodes of their own.
EXTRA_TYPES = {"ParenthesizedExpression": {"expression": ("Expression", False)}}
EXTRA_CHILD_KEYS = {"ParenthesizedExpression": ["expression"]}

# Deprecated keys are mostly computed aliases of other keys (an enum's
# "members" of its "body"), not data of the tree, and are left out; these
# deprecated ones are still plain data of every such node and are kept.
KEPT_DEPRECATED = {("UnaryExpressionBase", "prefix"), ("TSModuleDeclarationBase", "global")}


def fail(message):
    sys.exit("generate_node_tables: " + message)


def read_interfaces(text):
    """name -> (list of base names, {key: (type text, optional)})."""
    interfaces = {}
    kept_deprecated = set()
    header = re.compile(r"^(?:export )?declare interface (\w+)(?: extends ([\w, ]+))? \{$")
    lines = text.split("\n")
    i = 0
    while i < len(lines):
        m = header.match(lines[i])
        i += 1
        if not m:
            continue
        name, bases = m.group(1), m.group(2)
        bases = [b.strip() for b in bases.split(",")] if bases else []
        body = []
        depth = 1
        while depth > 0:
            line = lines[i]
            i += 1
            stripped = line.strip()
            if depth == 1 and stripped == "}":
                break
            body.append(line)
            depth += line.count("{") - line.count("}")
        fields = {}
        current = None
        depth = 0
        deprecated = False  # the doc comment before the next field says so
        for line in body:
            stripped = line.strip()
            if depth == 0 and stripped.startswith(("/*", "*", "//")):
                if "@deprecated" in stripped:
                    deprecated = True
                continue
            if depth == 0 and not stripped.startswith("["):
                fm = re.match(r"^(\w+)(\??): (.*)$", stripped)
                if fm:
                    current = fm.group(1)
                    # A deprecated key is a computed alias of another one:
                    # not part of the tree's data.
                    if deprecated and (name, current) in KEPT_DEPRECATED:
                        kept_deprecated.add((name, current))
                    elif deprecated:
                        current = None
                        deprecated = False
                        depth += stripped.count("{") - stripped.count("}")
                        continue
                    deprecated = False
                    fields[current] = [fm.group(3), fm.group(2) == "?"]
                    depth += stripped.count("{") - stripped.count("}")
                    continue
            if depth > 0 and current:
                fields[current][0] += " " + stripped
            depth += stripped.count("{") - stripped.count("}")
        interfaces[name] = (bases, {k: (v[0], v[1]) for k, v in fields.items()})
    if kept_deprecated != KEPT_DEPRECATED:
        fail("kept deprecated keys not found as deprecated: " + str(KEPT_DEPRECATED - kept_deprecated))
    return interfaces


def node_types(text):
    m = re.search(r"export declare enum AST_NODE_TYPES \{(.*?)\n\}", text, re.S)
    if not m:
        fail("AST_NODE_TYPES not found")
    return re.findall(r"^\s+(\w+) = \"\w+\",?$", m.group(1), re.M)


def flatten(name, interfaces, memo):
    if name in memo:
        return memo[name]
    bases, own = interfaces[name]
    fields = {}
    for base in bases:
        if base in interfaces:
            fields.update(flatten(base, interfaces, memo))
    fields.update(own)
    memo[name] = fields
    return fields


def empty_value(type_text):
    parts = [p.strip().rstrip(";").strip() for p in type_text.split("|")]
    if any(p.endswith("[]") for p in parts):
        return "kArray"
    if all(p in ("boolean", "true", "false", "undefined") for p in parts) and any(p != "undefined" for p in parts):
        return "kFalse"
    return "kNull"


def read_array_literals(text):
    """Entries `Name: [...]` or `Name: Shared.X` of an object literal."""
    return re.findall(r"^\s+(\w+): (\[[^\]]*\]|[\w.]+),$", text, re.M)


def visitor_keys(ts_text, base_text):
    shared = {}
    for name, value in re.findall(r"const (\w+) = (\[[^\]]*\]);", ts_text):
        shared[name] = value
    block = re.search(r"const SharedVisitorKeys = \(\(\) => \{(.*?)\n\}\)\(\);", ts_text, re.S)
    if not block:
        fail("SharedVisitorKeys not found")
    returned = re.search(r"return \{(.*)\};", block.group(1), re.S).group(1)
    entries = re.findall(r"^\s+(\w+)(?:: (\[[^\]]*\]))?,$", returned, re.M)

    def expand(value, scope):
        value = value.strip()
        if value.startswith("["):
            out = []
            for item in re.findall(r"\.\.\.([\w.]+)|'(\w+)'|\"(\w+)\"", value):
                if item[0]:
                    out.extend(expand(item[0], scope))
                else:
                    out.append(item[1] or item[2])
            return out
        key = value.split(".")[-1]
        if key not in scope:
            fail("unknown shared visitor keys " + value)
        return expand(scope[key], scope)

    shared_keys = {}
    for name, value in entries:
        shared_keys[name] = value if value else shared[name]
    scope = dict(shared)
    scope.update(shared_keys)
    additional = re.search(r"const additionalKeys = \{(.*?)\n\};", ts_text, re.S).group(1)
    result = {}
    base = re.search(r"const KEYS = \{(.*?)\n\};", base_text, re.S)
    if not base:
        fail("base visitor keys not found")
    for name, value in re.findall(r"^\s+(\w+): (\[[^\]]*\]),?$", base.group(1), re.M):
        result[name] = expand(value, scope)
    for name, value in read_array_literals(additional):
        keys = expand(value, scope)
        merged = result.get(name, [])
        # unionWith: the base keys, then the added ones not among them.
        result[name] = merged + [k for k in keys if k not in merged]
    return result


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    spec = open(sys.argv[1], encoding="utf-8").read()
    ts_keys = open(sys.argv[2], encoding="utf-8").read()
    base_keys = open(sys.argv[3], encoding="utf-8").read()
    interfaces = read_interfaces(spec)
    types = node_types(spec)
    children = visitor_keys(ts_keys, base_keys)
    extended = {b for bases, _ in interfaces.values() for b in bases}
    memo = {}
    variants = {t: [] for t in types}
    for name in interfaces:
        if name in extended:
            continue
        fields = flatten(name, interfaces, memo)
        type_field = fields.get("type", ("", False))[0]
        m = re.match(r"^AST_NODE_TYPES\.(\w+);?$", type_field.strip())
        if m and m.group(1) in variants:
            variants[m.group(1)].append(fields)
    for t in types:
        if not variants[t]:
            fail("no interface for node type " + t)
    for t, fields in EXTRA_TYPES.items():
        if t in variants:
            fail("extra node type already published: " + t)
        types.append(t)
        variants[t] = [fields]
        children[t] = EXTRA_CHILD_KEYS[t]

    all_keys = set()
    specs = []
    for t in types:
        forms = variants[t]
        keys = {}
        for fields in forms:
            for key, (type_text, optional) in fields.items():
                if key in ("type", "loc", "range", "parent"):
                    continue
                keys.setdefault(key, []).append((type_text, optional))
        entries = []
        for key, seen in keys.items():
            always = len(seen) == len(forms) and not any(opt for _, opt in seen)
            empty = empty_value(" | ".join(text for text, _ in seen))
            entries.append((key, empty, always))
        child_order = children.get(t, [])
        for key in child_order:
            if key not in keys:
                fail(f"visitor key {t}.{key} is not a field of the type")
        plain = sorted((e for e in entries if e[0] not in child_order), key=lambda e: e[0])
        kids = sorted((e for e in entries if e[0] in child_order), key=lambda e: child_order.index(e[0]))
        ordered = plain + kids
        all_keys.update(k for k, _, _ in ordered)
        specs.append((t, ordered))

    out = ["// Generated by generate_node_tables.py from @typescript-eslint/types and",
           "// @typescript-eslint/visitor-keys; do not edit.",
           "#define ESTREE_NODE_TYPES(X) \\"]
    out += [f"  X({t}) \\" for t in types]
    out.append("")
    out.append("#define ESTREE_KEYS(X) \\")
    out += [f"  X({k}) \\" for k in sorted(all_keys)]
    out.append("")
    out.append("#ifdef ESTREE_KEY_SPECS")
    out.append("constexpr KeySpec kKeySpecs[] = {")
    ranges = []
    offset = 0
    for t, ordered in specs:
        for key, empty, always in ordered:
            out.append(f"    {{Key::k_{key}, Empty::{empty}, {'true' if always else 'false'}}},  // {t}")
        ranges.append((offset, len(ordered)))
        offset += len(ordered)
    out.append("};")
    out.append("constexpr TypeSpec kTypeSpecs[] = {")
    for (t, _), (start, count) in zip(specs, ranges):
        out.append(f"    {{{start}, {count}}},  // {t}")
    out.append("};")
    out.append("#endif")
    text = "\n".join(out) + "\n"
    try:
        with open(sys.argv[4], encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(sys.argv[4], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
