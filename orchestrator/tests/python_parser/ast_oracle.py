#!/usr/bin/env python3
"""Compares the front-end's syntax trees with those of Python's own parser.

For every .py file under the given roots (default: the system Python's
standard library, /usr/lib/python3*), the tree that python_ast_dump prints
must equal what this Python's `ast` module gives for the same file,
converted to the front-end's shape:

  Expr -> ExprStmt; alias, withitem, match_case -> Alias, WithItem,
  MatchCase; arguments -> Arguments of ArgWithDefault records (each
  parameter with its default); arg, keyword, comprehension -> Arg, Keyword,
  Comprehension; ExceptHandler.type -> exc_type; AnnAssign.simple and
  comprehension.is_async as booleans; operators and contexts as their
  names; FormattedValue.conversion as "s"/"r"/"a" or -1; constants: int as
  decimal text, bytes as numbers, complex as {"real","imag"}, a non-finite
  float as null, Ellipsis as "..."; positions as "span"; no type_ignores;
  type_params [] where this Python (before 3.12) has none; the Module spans
  the whole file.

Python 3.11's parser gives every literal part and replacement field of a
formatted string the range of the whole string (later versions give each
its own), and a tuple without parentheses in a replacement field the range
of the field's braces, so those ranges are left out of the comparison on
both sides; everything else inside a replacement field is compared in
full.

Files that `ast` cannot parse are skipped and counted. Files that are not
UTF-8 (the front-end reads UTF-8 only and must refuse them with "Failed to
read") are counted apart, and so are UTF-8 files that declare another
encoding (Python decodes them as declared, so its columns count other
characters).

  ast_oracle.py --dump PATH/python_ast_dump [--sample N] [root ...]

--sample N compares N files spread evenly over the sorted list (CI);
without it every file is compared. Exits 1 when any compared file differs.
"""

import argparse
import ast
import glob
import json
import math
import os
import io
import subprocess
import sys
import tokenize
import warnings

sys.setrecursionlimit(100000)
if hasattr(sys, "set_int_max_str_digits"):
    sys.set_int_max_str_digits(0)

RENAMED = {"Expr": "ExprStmt", "alias": "Alias", "withitem": "WithItem", "match_case": "MatchCase",
           "arg": "Arg", "keyword": "Keyword", "comprehension": "Comprehension", "arguments": "Arguments"}
NO_SPAN = {"WithItem", "MatchCase", "Arguments", "ArgWithDefault", "Comprehension"}
NAMED_ENUMS = (ast.operator, ast.unaryop, ast.cmpop, ast.boolop, ast.expr_context)


def span_of(node):
    return {"start": {"line": node.lineno, "col": node.col_offset},
            "end": {"line": node.end_lineno, "col": node.end_col_offset}}


def constant(value):
    if value is None or isinstance(value, bool) or isinstance(value, str):
        return value
    if isinstance(value, int):
        return str(value)
    if isinstance(value, float):
        return value if math.isfinite(value) else None
    if isinstance(value, complex):
        return {"real": constant(value.real), "imag": constant(value.imag)}
    if isinstance(value, bytes):
        return list(value)
    if value is Ellipsis:
        return "..."
    if isinstance(value, (tuple, frozenset)):
        return [constant(v) for v in value]
    raise TypeError(f"constant of type {type(value).__name__}")


def convert(node):
    if isinstance(node, list):
        return [convert(n) for n in node]
    if node is None or isinstance(node, (str, int)):
        return node
    if isinstance(node, NAMED_ENUMS):
        return type(node).__name__
    kind = type(node).__name__
    name = RENAMED.get(kind, kind)
    out = {"type": name}
    if kind == "arguments":
        positional = node.posonlyargs + node.args
        defaults = [None] * (len(positional) - len(node.defaults)) + list(node.defaults)
        pairs = [{"type": "ArgWithDefault", "arg": convert(a), "default": convert(d)}
                 for a, d in zip(positional, defaults)]
        out["posonlyargs"] = pairs[:len(node.posonlyargs)]
        out["args"] = pairs[len(node.posonlyargs):]
        out["vararg"] = convert(node.vararg)
        out["kwonlyargs"] = [{"type": "ArgWithDefault", "arg": convert(a), "default": convert(d)}
                             for a, d in zip(node.kwonlyargs, node.kw_defaults)]
        out["kwarg"] = convert(node.kwarg)
        return out
    for field in node._fields:
        value = getattr(node, field, None)
        if kind == "Module" and field == "type_ignores":
            continue
        if kind == "ExceptHandler" and field == "type":
            field = "exc_type"
        if kind == "Constant" and field == "value":
            out["value"] = constant(value)
            continue
        if kind == "FormattedValue" and field == "conversion":
            out["conversion"] = -1 if value == -1 else chr(value)
            continue
        if field in ("simple", "is_async"):
            out[field] = bool(value)
            continue
        out[field] = convert(value)
    if kind in ("FunctionDef", "AsyncFunctionDef", "ClassDef") and "type_params" not in out:
        out["type_params"] = []
    if name not in NO_SPAN and hasattr(node, "lineno"):
        out["span"] = span_of(node)
    return out


def module_span(source_bytes):
    lines = source_bytes.count(b"\n")
    last = source_bytes.rfind(b"\n")
    return {"start": {"line": 1, "col": 0}, "end": {"line": lines + 1, "col": len(source_bytes) - last - 1}}


def drop_part_spans(tree):
    """Removes the ranges of formatted-string parts (see the module text)."""
    stack = [tree]
    while stack:
        value = stack.pop()
        if isinstance(value, list):
            stack.extend(value)
        elif isinstance(value, dict):
            if value.get("type") == "JoinedStr":
                for part in value.get("values", []):
                    if isinstance(part, dict) and part.get("type") in ("Constant", "FormattedValue"):
                        part.pop("span", None)
                        fmt = part.get("format_spec")
                        if isinstance(fmt, dict):
                            fmt.pop("span", None)
                        inner = part.get("value")
                        if isinstance(inner, dict) and inner.get("type") == "Tuple":
                            inner.pop("span", None)
            stack.extend(value.values())
    return tree


def first_difference(want, got, path="$"):
    if type(want) is not type(got) and not (isinstance(want, (int, float)) and isinstance(got, (int, float))
                                            and not isinstance(want, bool) and not isinstance(got, bool)):
        return f"{path}: want {short(want)}, got {short(got)}"
    if isinstance(want, dict):
        for key in sorted(set(want) | set(got)):
            if key not in got:
                return f"{path}: missing key {key!r}"
            if key not in want:
                return f"{path}: extra key {key!r}"
            d = first_difference(want[key], got[key], f"{path}.{key}")
            if d:
                return d
        return None
    if isinstance(want, list):
        if len(want) != len(got):
            return f"{path}: want {len(want)} items, got {len(got)}"
        for i, (w, g) in enumerate(zip(want, got)):
            d = first_difference(w, g, f"{path}[{i}]")
            if d:
                return d
        return None
    if want != got:
        return f"{path}: want {short(want)}, got {short(got)}"
    return None


def short(value):
    text = json.dumps(value)
    return text if len(text) <= 160 else text[:157] + "..."


def list_files(roots):
    files = []
    for root in roots:
        for dirpath, dirnames, filenames in os.walk(root):
            dirnames.sort()
            files.extend(os.path.join(dirpath, f) for f in sorted(filenames) if f.endswith(".py"))
    return sorted(set(files))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dump", required=True, help="path of python_ast_dump")
    parser.add_argument("--sample", type=int, default=0, help="compare N files spread over the list")
    parser.add_argument("--show", type=int, default=20, help="differences to print")
    parser.add_argument("roots", nargs="*")
    args = parser.parse_args()
    roots = args.roots or sorted(glob.glob("/usr/lib/python3*"))
    files = list_files(roots)
    if args.sample and args.sample < len(files):
        step = len(files) / args.sample
        files = [files[int(i * step)] for i in range(args.sample)]
    if not files:
        print(f"no .py files under {roots}")
        return 1

    def trees(batch):
        """python_ast_dump's line for each file of `batch`."""
        proc = subprocess.run([args.dump], input="\n".join(batch) + "\n", capture_output=True, text=True,
                              encoding="utf-8", errors="surrogateescape", check=False)
        lines = proc.stdout.split("\n")
        if proc.returncode != 0 or len(lines) < len(batch):
            raise RuntimeError(f"python_ast_dump failed (status {proc.returncode}): {proc.stderr[-2000:]}")
        return lines[:len(batch)]

    counts = {"files": len(files), "ast_skipped": 0, "not_utf8": 0, "other_encoding": 0, "compared": 0, "equal": 0}
    differences = []
    for start in range(0, len(files), 100):
        batch = files[start:start + 100]
        for path, line in zip(batch, trees(batch)):
            with open(path, "rb") as f:
                source = f.read()
            try:
                source.decode("utf-8")
                utf8 = True
            except UnicodeDecodeError:
                utf8 = False
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                try:
                    tree = ast.parse(source, filename=path)
                except (SyntaxError, ValueError, RecursionError, MemoryError):
                    counts["ast_skipped"] += 1
                    continue
            if not utf8:
                counts["not_utf8"] += 1
                if not line.startswith("ERROR Failed to read "):
                    differences.append((path, "not UTF-8 but not refused: " + line[:200]))
                continue
            try:
                encoding, _ = tokenize.detect_encoding(io.BytesIO(source).readline)
            except SyntaxError:
                encoding = "utf-8"
            if encoding not in ("utf-8", "utf-8-sig"):
                counts["other_encoding"] += 1
                continue
            counts["compared"] += 1
            want = convert(tree)
            want["span"] = module_span(source)
            want = json.loads(json.dumps(want))
            if line.startswith("ERROR "):
                differences.append((path, line))
                continue
            got = json.loads(line)
            difference = first_difference(drop_part_spans(want), drop_part_spans(got))
            if difference:
                differences.append((path, difference))
            else:
                counts["equal"] += 1

    print("files {files}, skipped (ast cannot parse) {ast_skipped}, not UTF-8 {not_utf8}, "
          "declared non-UTF-8 {other_encoding}, compared {compared}, equal {equal}".format(**counts))
    for path, difference in differences[:args.show]:
        print(f"DIFF {path}: {difference}")
    if len(differences) > args.show:
        print(f"... and {len(differences) - args.show} more")
    return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())
