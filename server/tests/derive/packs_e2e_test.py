"""End to end through the real server: the built-in rule packs.

One fixture graph holds a small case for each resolution the packs make
(Rust calls, trait impls, use declarations, typed receivers and routes;
JavaScript references, same-file, this-method and cross-file calls, the
module candidate ladder with workspace packages, re-export chains, class
inheritance, built-in modules and runtime globals; module dependencies,
method calls and shape violations). It is committed through the socket, the
22 packs are materialized in table order as the orchestrator does, and the
derived edges and nodes are read back.
"""
import json
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
from qclient import Server, commit, run_main  # noqa: E402

PACKS = ["js_local_refs", "js_same_file_calls", "js_this_method_calls", "rust_calls", "rust_cross_methods_ctor",
         "rust_trait_resolve", "rust_receiver_typing", "rust_imports", "js_module_imports", "js_import_bindings",
         "js_class_inheritance", "js_cross_file_calls", "js_property_access_ns", "js_property_access_full",
         "js_builtins_nodes", "js_builtins_edges", "js_runtime_globals_nodes", "js_runtime_globals_edges",
         "depends", "method_calls", "shape_verifier", "axum_routes"]

NODES = []
EDGES = []


def n(nid, ntype, name, file, **meta):
    rec = {"id": str(nid), "nodeType": ntype, "name": name, "file": file}
    if meta:
        rec["metadata"] = json.dumps(meta)
    NODES.append(rec)


def e(src, dst, etype, **meta):
    rec = {"src": str(src), "dst": str(dst), "edgeType": etype}
    if meta:
        rec["metadata"] = json.dumps(meta)
    EDGES.append(rec)


# Rust calls: exact, by "::" suffix, exact beating suffix, macros left out.
n(100, "FUNCTION", "compute", "src/a.rs")
n(101, "CALL", "compute", "src/a.rs")
n(102, "CALL", "util::compute", "src/a.rs")
n(103, "FUNCTION", "helper", "src/a.rs")
n(104, "FUNCTION", "m::helper", "src/a.rs")
n(105, "CALL", "m::helper", "src/a.rs")
n(106, "CALL", "compute", "src/a.rs", macro="true")
# Trait impls: a crate-local path matches, a foreign path only by exact name.
n(200, "STRUCT", "Foo", "src/traits.rs")
n(201, "TRAIT", "Tag", "src/traits.rs")
n(202, "IMPL_BLOCK", "Foo", "src/traits.rs", trait="crate::Tag")
n(203, "IMPL_BLOCK", "Foo", "src/traits.rs", trait="std::error::Error")
# Use declarations: module paths, mod.rs, the crate root, exported members.
n(300, "MODULE", "lib", "src/lib.rs")
n(301, "MODULE", "net", "src/net/mod.rs")
n(302, "MODULE", "tcp", "src/net/tcp.rs")
n(303, "FUNCTION", "connect", "src/net/tcp.rs", __exported="true")
n(309, "FUNCTION", "close", "src/net/tcp.rs")
n(304, "MODULE", "app", "src/app.rs")
n(305, "IMPORT", "crate::net::tcp::connect", "src/app.rs")
n(306, "IMPORT_BINDING", "connect", "src/app.rs")
e(305, 306, "CONTAINS")
n(310, "IMPORT", "crate::net::tcp::close", "src/app.rs")
n(311, "IMPORT_BINDING", "close", "src/app.rs")
e(310, 311, "CONTAINS")
n(307, "IMPORT", "crate::net", "src/app.rs")
n(312, "IMPORT", "crate::net::tcp", "src/app.rs")
n(308, "IMPORT", "crate", "src/app.rs")
# A receiver typed by its annotation.
n(400, "IMPL_BLOCK", "Counter", "src/c.rs")
n(401, "FUNCTION", "incr", "src/c.rs")
e(400, 401, "HAS_METHOD")
n(402, "VARIABLE", "c", "src/c.rs", typeAnnotation="Counter")
n(403, "CALL", "incr", "src/c.rs")
e(403, 402, "READS_FROM")
# A route registration: route("/users", get(list_users)).
n(500, "CALL", "route", "src/routes.rs")
n(501, "LITERAL", "/users", "src/routes.rs")
n(502, "CALL", "get", "src/routes.rs")
n(503, "FUNCTION", "list_users", "src/routes.rs")
e(500, 501, "PASSES_ARGUMENT", index="0")
e(500, 502, "PASSES_ARGUMENT", index="1")
e(502, 503, "PASSES_ARGUMENT", index="0")

# Same-file references: every declaration of the name, none for runtime
# globals or imported names.
n(600, "FUNCTION", "foo", "src/a.ts")
n(601, "PARAMETER", "foo", "src/a.ts")
n(602, "REFERENCE", "foo", "src/a.ts")
n(603, "REFERENCE", "console", "src/a.ts")
n(604, "IMPORT_BINDING", "bar", "src/a.ts")
n(605, "REFERENCE", "bar", "src/a.ts")
n(606, "VARIABLE", "bar", "src/a.ts")
# Same-file calls: functions before variables, upper-case classes only.
n(610, "FUNCTION", "run", "src/b.js")
n(611, "VARIABLE", "run", "src/b.js")
n(612, "CALL", "run", "src/b.js")
n(613, "CLASS", "Widget", "src/b.js")
n(614, "CALL", "Widget", "src/b.js")
n(615, "CLASS", "widget", "src/b.js")
n(616, "CALL", "widget", "src/b.js")
# this-method calls: an ambiguous name resolves to nothing.
n(620, "METHOD", "save", "src/c.ts")
n(621, "METHOD", "save", "src/c.ts")
n(622, "CALL", "this.save", "src/c.ts")
n(623, "METHOD", "load", "src/c.ts")
n(624, "CALL", "this.load", "src/c.ts")
# Inheritance: same file, an imported built-in class, a global built-in.
n(630, "CLASS", "MyEmitter", "src/d.ts", superClass="EventEmitter")
n(631, "IMPORT", "node:events", "src/d.ts")
n(632, "IMPORT_BINDING", "EventEmitter", "src/d.ts", source="node:events", importedName="EventEmitter")
e(631, 632, "CONTAINS")
n(633, "CLASS", "EventEmitter", "<builtin>")
n(634, "CLASS", "Oops", "src/d.ts", superClass="Error")
n(635, "CLASS", "Error", "<builtin>")
n(636, "CLASS", "Base", "src/d.ts")
n(637, "CLASS", "Child", "src/d.ts", superClass="Base")
# The candidate ladder: ./util is src/util.ts (rank 6) before
# src/util/index.ts (rank 10); ./lib has only its index file.
n(695, "MODULE", "main", "src/main.ts")
n(640, "IMPORT", "./util", "src/main.ts")
n(641, "MODULE", "util", "src/util.ts")
n(642, "FUNCTION", "helper", "src/util.ts", __exported="true")
n(643, "MODULE", "index", "src/util/index.ts")
n(644, "FUNCTION", "helper2", "src/util/index.ts", __exported="true")
n(645, "IMPORT", "./lib", "src/main.ts")
n(646, "MODULE", "index", "src/lib/index.ts")
n(647, "FUNCTION", "libfn", "src/lib/index.ts", __exported="true")
# Workspace packages: the longest matching package name wins.
n(650, "WORKSPACE_PACKAGE", "@scope/core", "packages/core/src/index.ts")
n(651, "WORKSPACE_PACKAGE", "@scope/core/extra", "packages/extra/src/index.ts")
n(652, "IMPORT", "@scope/core/extra/x", "src/main.ts")
n(653, "MODULE", "x", "packages/extra/src/x.ts")
n(654, "FUNCTION", "xfn", "packages/extra/src/x.ts", __exported="true")
n(655, "MODULE", "x", "packages/core/src/extra/x.ts")
n(656, "FUNCTION", "xfn", "packages/core/src/extra/x.ts", __exported="true")
n(657, "IMPORT", "@scope/core", "src/main.ts")
n(658, "MODULE", "index", "packages/core/src/index.ts")
n(659, "FUNCTION", "corefn", "packages/core/src/index.ts", __exported="true")
# A binding through two star re-exports, a call of it, a namespace import
# and its member call and property accesses.
n(660, "IMPORT", "./barrel", "src/main.ts")
n(661, "IMPORT_BINDING", "thing", "src/main.ts", importedName="thing")
e(660, 661, "CONTAINS")
n(662, "MODULE", "barrel", "src/barrel.ts")
n(663, "EXPORT", "*:./mid", "src/barrel.ts")
n(664, "MODULE", "mid", "src/mid.ts")
n(665, "EXPORT", "*:./leaf", "src/mid.ts")
n(666, "MODULE", "leaf", "src/leaf.ts")
n(667, "FUNCTION", "thing", "src/leaf.ts", __exported="true")
n(673, "EXPORT", "thing", "src/leaf.ts")
e(673, 667, "EXPORTS")
n(668, "CALL", "thing", "src/main.ts")
n(669, "IMPORT", "./leaf", "src/main.ts")
n(670, "IMPORT_BINDING", "ns", "src/main.ts", importedName="*")
e(669, 670, "CONTAINS")
n(671, "CALL", "ns.thing", "src/main.ts")
n(672, "PROPERTY_ACCESS", "ns.thing", "src/main.ts")
n(674, "IMPORT", "./mid", "src/main.ts")
n(675, "IMPORT_BINDING", "ns2", "src/main.ts", importedName="*")
e(674, 675, "CONTAINS")
n(676, "PROPERTY_ACCESS", "ns2.thing", "src/main.ts")
# Built-in modules: a namespace binding of node:fs and a default one of path.
n(680, "IMPORT", "node:fs", "src/e.js")
n(681, "IMPORT_BINDING", "fs", "src/e.js", source="node:fs", importedName="*")
e(680, 681, "CONTAINS")
n(682, "CALL", "fs.readFileSync", "src/e.js")
n(683, "IMPORT", "path", "src/e.js")
n(684, "IMPORT_BINDING", "path", "src/e.js", source="path", importedName="default")
e(683, 684, "CONTAINS")
n(685, "CALL", "path.join", "src/e.js")
# Runtime globals: qualified keys, shadowing, local functions first.
n(690, "CALL", "console.log", "src/f.js")
n(691, "CALL", "app.console.log", "src/f.js")
n(692, "CALL", "foo", "src/f.js")
n(693, "FUNCTION", "foo", "src/f.js")
n(694, "CALL", "JSON.parse", "src/f.js")
# Method calls through the receiver's class, and a member the class lacks.
n(700, "CLASS", "Svc", "src/g.ts")
n(701, "METHOD", "start", "src/g.ts")
e(700, 701, "HAS_METHOD")
n(702, "VARIABLE", "s", "src/g.ts")
e(702, 700, "INSTANCE_OF")
n(703, "CALL", "s.start", "src/g.ts")
e(703, 702, "READS_FROM")
n(704, "CALL", "s.stop", "src/g.ts")
e(704, 702, "READS_FROM")
# A method reached by its name alone: the only "total" is a Python method,
# which a Python call reaches and a Ruby call does not; a call in a file of
# no known language family still does.
n(710, "METHOD", "total", "tools/ledger.py")
n(711, "CALL", "ledger.total", "tools/report.py")
n(712, "CALL", "invoice.total", "lib/billing.rb")
n(713, "CALL", "book.total", "scripts/summary")


def all_edges(c):
    out = {}
    for ed in c.request("getAllEdges")["edges"]:
        out.setdefault(ed["edgeType"], {})[(int(ed["src"]), ed["dst"])] = json.loads(ed.get("metadata") or "{}")
    return out


def targets(edges, etype, src):
    return {dst for (s, dst) in edges.get(etype, {}) if s == src}


def nodes_of(c, ntype):
    reply = c.request("queryNodes", query={"nodeType": ntype})
    assert "nodes" in reply, reply
    return {nd["name"]: nd for nd in reply["nodes"]}


def check(binary):
    srv = Server(binary).start()
    try:
        c = srv.client()
        files = sorted({x["file"] for x in NODES})
        commit(c, files, NODES, EDGES)
        for name in PACKS:
            reply = c.request("materializeDatalog", source="@stdlib/" + name)
            assert "count" in reply, (name, reply)
        bad = c.request("materializeDatalog", source="@stdlib/nope")
        assert bad["error"].startswith('derive engine pack resolution error [E-MAT-007]: unknown stdlib pack '
                                       '"@stdlib/nope"; known packs: @stdlib/js_local_refs, '), bad

        ed = all_edges(c)
        calls = lambda s: targets(ed, "CALLS", s)  # noqa: E731
        # Rust.
        # util::compute names the compute of the module util, not this file's.
        assert calls(101) == {"100"} and calls(102) == set(), (calls(101), calls(102))
        assert calls(105) == {"104"} and calls(106) == set(), (calls(105), calls(106))
        assert ed["CALLS"][(101, "100")]["resolvedVia"] == "rust-calls"
        assert targets(ed, "IMPLEMENTS", 200) == {"201"}, ed.get("IMPLEMENTS")
        assert len(ed["IMPLEMENTS"]) == 1, ed["IMPLEMENTS"]
        imports = lambda s: targets(ed, "IMPORTS_FROM", s)  # noqa: E731
        assert imports(306) == {"303"}, imports(306)
        assert imports(311) == set(), imports(311)  # close is not exported
        assert imports(307) == {"301"} and imports(312) == {"302"} and imports(308) == {"300"}
        # rust_calls resolved the call by name first; an edge is one per
        # (source, target, type): the typed receiver's resolution, which
        # tells more, takes its place.
        assert calls(403) == {"401"}, ed["CALLS"].get((403, "401"))
        typed = ed["CALLS"][(403, "401")]
        assert typed["resolvedVia"] == "rust-cross-method" and typed["receiverType"] == "Counter", typed
        routes = ed["ROUTES_TO"]
        assert set(routes) == {(500, "503")} and routes[(500, "503")]["method"] == "GET", routes
        assert routes[(500, "503")]["path"] == "/users"
        assert set(ed["HANDLED_BY"]) == {(501, "503")}, ed["HANDLED_BY"]
        route = nodes_of(c, "http:route")
        assert list(route) == ["/users"] and route["/users"]["file"] == "src/routes.rs", route

        # JavaScript references and same-file calls.
        reads = lambda s: targets(ed, "READS_FROM", s)  # noqa: E731
        assert reads(602) == {"600", "601"} and reads(603) == set() and reads(605) == set()
        assert calls(612) == {"610"} and calls(614) == {"613"} and calls(616) == set()
        assert calls(622) == set() and calls(624) == {"623"}, (calls(622), calls(624))
        # Inheritance.
        ext = lambda s: targets(ed, "EXTENDS", s)  # noqa: E731
        assert ext(630) == {"633"} and ext(634) == {"635"} and ext(637) == {"636"}, ed.get("EXTENDS")
        # The candidate ladder and workspace packages.
        assert imports(640) == {"641"} and ed["IMPORTS_FROM"][(640, "641")]["resolvedPath"] == "src/util.ts"
        assert imports(645) == {"646"}, imports(645)
        assert imports(652) == {"653"}, imports(652)
        assert imports(657) == {"658"}, imports(657)
        # Re-export chains, cross-file calls, namespace accesses.
        assert targets(ed, "RE_EXPORTS", 663) == {"664"} and targets(ed, "RE_EXPORTS", 665) == {"666"}
        assert imports(660) == {"662"} and imports(661) == {"667"}, (imports(660), imports(661))
        assert imports(670) == {"666"}, imports(670)
        assert calls(668) == {"667"} and calls(671) == {"667"}, (calls(668), calls(671))
        assert reads(672) == {"667"} and reads(676) == set(), (reads(672), reads(676))
        # Module dependencies.
        deps = targets(ed, "DEPENDS_ON", 695)
        assert {"641", "646", "662", "666", "664"} <= deps, deps

        # Built-in modules and their functions.
        mods = nodes_of(c, "EXTERNAL_MODULE")
        assert set(mods) == {"fs", "path", "events"} and all(m["file"] == "<builtin>" for m in mods.values()), mods
        assert json.loads(mods["fs"]["metadata"])["source"] == "nodejs-builtin"
        funcs = nodes_of(c, "EXTERNAL_FUNCTION")
        assert set(funcs) == {"readFileSync", "join"}, funcs
        rfs = json.loads(funcs["readFileSync"]["metadata"])
        assert (rfs["module"], rfs["security"], rfs["pure"]) == ("fs", "file-io", "false"), rfs
        assert json.loads(funcs["join"]["metadata"])["pure"] == "true"
        # Edge lists name derived endpoints by their semantic ids.
        assert imports(680) == {"EXTERNAL_MODULE:fs"} and imports(683) == {"EXTERNAL_MODULE:path"}
        assert mods["fs"]["semanticId"] == "EXTERNAL_MODULE:fs"
        assert "EXTERNAL_FUNCTION:fs.readFileSync" in calls(682) and "EXTERNAL_FUNCTION:path.join" in calls(685)

        # Runtime globals.
        glob = nodes_of(c, "GLOBAL_DEFINITION")
        assert set(glob) == {"log", "JSON.parse", "readFileSync", "path.join"}, sorted(glob)
        assert "foo" not in glob
        log = json.loads(glob["log"]["metadata"])
        assert glob["log"]["file"] == "<runtime/js>" and log["category"] == "ecmascript", glob["log"]
        assert log["source"] == "effects-db" and "IO:CONSOLE:WRITE" in log["effects"].split(","), log
        assert json.loads(glob["JSON.parse"]["metadata"])["effects"] == "THROW"
        assert calls(690) == {"GLOBAL::log"} and calls(691) == {"GLOBAL::log"}, (calls(690), calls(691))
        assert ed["CALLS"][(690, "GLOBAL::log")]["resolvedVia"] == "runtime-globals"
        assert ed["CALLS"][(690, "GLOBAL::log")]["globalCategory"] == "ecmascript"
        assert calls(692) == {"693"} and calls(694) == {"GLOBAL::JSON.parse"}, (calls(692), calls(694))

        # Method calls and shape violations.
        assert calls(703) == {"701"} and calls(704) == set(), (calls(703), calls(704))
        assert (calls(711), calls(712), calls(713)) == ({"710"}, set(), {"710"}), (calls(711), calls(712), calls(713))
        assert set(ed["SHAPE_VIOLATION"]) == {(704, "700")}, ed["SHAPE_VIOLATION"]
        assert ed["SHAPE_VIOLATION"][(704, "700")]["method"] == "stop"
        issues = nodes_of(c, "ISSUE")
        assert list(issues) == ["Method .stop not found on Svc"], issues
        assert issues["Method .stop not found on Svc"]["file"] == "src/g.ts"
        c.close()
    finally:
        srv.cleanup()


if __name__ == "__main__":
    run_main(check)
