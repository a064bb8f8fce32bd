// The Python analyzer over source snippets parsed by the orchestrator's
// front-end exactly as `analyze` parses them, and the Python resolver over
// small projects of several files: a table of snippets and the facts each
// must give.
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/tests/fact_check.h"
#include "languages/python/python_analyzer.h"
#include "languages/python/python_resolver.h"
#include "python_parser/python_parser.h"

namespace tessary::python {
namespace {

using nlohmann::json;

// The front-end gives the tree as JSON text, which is parsed here before it goes to the analyzer.
// The path is passed to both steps, and it becomes part of the node ids that the resolver tests
// compare.
lang::FileAnalysis analyze_snippet(const std::string& path, const std::string& source) {
  auto tree = python_parser::module_to_json(source, path);
  EXPECT_TRUE(tree.ok()) << source;
  return analyze_module(path, json::parse(tree.value()));
}

using lang::testing::has_fact;

// Facts are written as in the Kotlin tests, with one form more: `!+TYPE name` says that the name
// must not be exported, and the loop below handles it itself.
struct Snippet {
  const char* source;
  std::vector<std::string> facts;
};

// A snippet often holds both sides of a rule, so that a fact and its opposite are tested on the
// same source: total is declared global inside bump and becomes a VARIABLE, while local, assigned
// on the next line, does not.
TEST(PythonAnalyzer, SnippetsGiveTheirFacts) {
  // Some expected values follow from Python's own rules. `import a.b.c` binds only a, but `import
  // x.y as z` binds z to all of x.y. `from ..pkg.mod` has level 2, one for each dot. The parameter
  // v of __init__ has index 1 because self takes 0. The default in `b=f()` is evaluated outside
  // the function, so that call must not count f as bound in outer. With __all__ present, bump is
  // not exported although its name has no underscore.
  const Snippet snippets[] = {
      // imports of every form
      {"import os\nimport a.b.c\nimport x.y as z\nfrom . import sib\nfrom ..pkg.mod import f as g, h\n"
       "from m import *\n",
       {"IMPORT os kind=import level=0", "IMPORT_BINDING os importedName=* source=os", "IMPORT a.b.c",
        "IMPORT_BINDING a source=a", "IMPORT_BINDING z source=x.y importedName=*", "IMPORT . level=1 module=",
        "IMPORT_BINDING sib importedName=sib source=.", "IMPORT ..pkg.mod level=2 module=pkg.mod",
        "IMPORT_BINDING g importedName=f", "IMPORT_BINDING h importedName=h", "IMPORT_BINDING * importedName=*",
        "EDGE CONTAINS ..pkg.mod g"}},
      // classes, methods of every kind, nested classes, decorators
      {"@dataclass\nclass A(Base, mod.Mixin, metaclass=Meta):\n    x = 1\n    def __init__(self, v): self.v = v\n"
       "    @property\n    def p(self): return 1\n    @p.setter\n    def p(self, val): pass\n"
       "    @staticmethod\n    def s(a): pass\n    @classmethod\n    def c(cls): return cls.s(1)\n"
       "    async def run(self): await self.p2()\n    class Inner:\n        def deep(self): pass\n",
       {"+CLASS A superClass=Base metaclass=Meta", "CLASS A decorators=[\"dataclass\"]",
        "CLASS A bases=[\"Base\",\"mod.Mixin\"]", "PROPERTY_ASSIGNMENT x className=A",
        "METHOD __init__ kind=constructor className=A", "METHOD p kind=get", "METHOD p kind=set",
        "METHOD s static=true", "METHOD c classmethod=true", "METHOD run async=true kind=method",
        "CLASS Inner qualname=A.Inner owner=A", "METHOD deep className=A.Inner qualname=A.Inner.deep",
        "EDGE HAS_METHOD A run", "EDGE HAS_METHOD Inner deep", "EDGE CONTAINS A Inner",
        "CALL cls.s selfCall=true className=A", "CALL self.p2 selfCall=true", "PARAMETER v index=1"}},
      // functions: nested, lambdas bound to names, parameters of every kind
      {"def outer(a, /, b=f(), *args, k, **kw):\n    def inner(): return helper()\n    return inner()\n"
       "square = lambda n: n * n\nasync def co(): pass\n",
       {"+FUNCTION outer kind=function", "FUNCTION inner owner=outer qualname=outer.inner",
        "FUNCTION square kind=lambda", "FUNCTION co async=true", "PARAMETER a index=0", "PARAMETER args kind=vararg",
        "PARAMETER k kind=keyword", "PARAMETER kw kind=kwarg", "CALL inner boundIn=outer", "CALL f",
        "!CALL f boundIn=outer", "EDGE HAS_SCOPE outer function", "EDGE CONTAINS function inner"}},
      // module- and class-level assignments, globals, __all__, type aliases
      {"__all__ = ['pub', 'Pub']\npub = 1\nPub, _priv = 2, 3\nhidden: int = 4\ncount = 0\n"
       "def bump():\n    global total\n    total = 1\n    local = 2\ntype Vec[T] = list[T]\n",
       {"+VARIABLE pub", "+VARIABLE Pub", "VARIABLE _priv", "VARIABLE hidden", "!VARIABLE local",
        "VARIABLE total", "TYPE_ALIAS Vec", "TYPE_PARAMETER T kind=TypeVar", "!+FUNCTION bump"}},
      // scopes of calls: locals, parameters, comprehensions, receivers known by construction or annotation
      {"import util\nfrom lib import Tool\ndef work(p: Tool, q):\n    t = Tool()\n    t.go()\n    p.stop()\n"
       "    q.x()\n    util.run()\n    [h(i) for i in range(3)]\n    super().m()\n",
       {"CALL t.go boundIn=work receiverType=Tool", "CALL p.stop receiverType=Tool", "CALL q.x boundIn=work",
        "CALL util.run method=true", "CALL h owner=work", "CALL range", "CALL super().m superCall=true",
        "CALL Tool owner=work"}},
      // match statements, walrus and exception names bind locals
      {"def f(z):\n    match z:\n        case [a, *rest]: a()\n        case {'k': v, **others}: v()\n"
       "    if (w := g()): w()\n    try: pass\n    except E as err: err()\n",
       {"CALL a boundIn=f", "CALL v boundIn=f", "CALL w boundIn=f", "CALL err boundIn=f", "CALL g"}},
  };
  for (const Snippet& s : snippets) {
    const lang::FileAnalysis a = analyze_snippet("pkg/m.py", s.source);
    for (const std::string& fact : s.facts) {
      // rfind with position 0 can match only at the start, so this is a prefix test.
      if (fact.rfind("!+", 0) == 0) {
        // The name is what follows the first space, so `!+FUNCTION bump` gives bump. The type word
        // is not compared: no node of that name may be exported, whatever its type.
        for (const lang::Node& n : a.nodes) EXPECT_FALSE(n.name == fact.substr(fact.find(' ') + 1) && n.exported);
        // The check is complete at this point, and the fact must not go on to has_fact below.
        continue;
      }
      EXPECT_TRUE(has_fact(a, fact)) << s.source;
    }
  }
}

TEST(PythonAnalyzer, DefinitionsAreAtTheirLinesAndIdsAreDistinct) {
  const lang::FileAnalysis a = analyze_snippet(
      "m.py",
      "import sys\n\n@deco\ndef f():\n    pass\n\nif sys.flag:\n    def g(): pass\nelse:\n    def g(): pass\n"
      "class C:\n    @property\n    def v(self): pass\n    @v.setter\n    def v(self, x): pass\n");
  for (const char* fact : {"@FUNCTION f 4", "@FUNCTION g 8", "@FUNCTION g 10", "@CLASS C 11", "@METHOD v 13",
                           "@METHOD v 15"}) {
    EXPECT_TRUE(has_fact(a, fact)) << fact;
  }
  std::set<std::string> ids;
  // g and v are each defined twice in the same scope, so the name and the scope alone would give
  // equal ids.
  for (const lang::Node& n : a.nodes) EXPECT_TRUE(ids.insert(n.id).second) << "repeated id " << n.id;
  // Import edges in the resolver tests end at ids of this form, so a change to it would break them
  // as well.
  EXPECT_EQ(a.module_id, "MODULE#m.py");
}

TEST(PythonAnalyzer, TreesWithLoneSurrogatesAreAnalysed) {
  auto tree = python_parser::module_to_json("s = '\\ud800'\ndef f(): pass\n", "u.py");
  ASSERT_TRUE(tree.ok());
  // The tree's text is put into the request as it stands, so analyze_request itself has to read
  // it. Going through analyze_snippet would test the plain json::parse there instead.
  const auto a = analyze_request("{\"file\": \"u.py\", \"ast\": " + tree.value() + "}");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(has_fact(a.value(), "FUNCTION f"));
}

// Refused are text that is not JSON, a file that is not a string, and a root that is not a Module.
// The last line is the counterpart: a Module with an empty body is a valid file and must be
// accepted.
TEST(PythonAnalyzer, RequestsThatAreNotTreesAreRefused) {
  EXPECT_FALSE(analyze_request("not json").ok());
  EXPECT_FALSE(analyze_request(R"({"file": 1, "ast": {"type": "Module"}})").ok());
  EXPECT_FALSE(analyze_request(R"({"file": "a.py", "ast": {"type": "Program"}})").ok());
  EXPECT_TRUE(analyze_request(R"({"file": "a.py", "ast": {"type": "Module", "body": []}})").ok());
}

// ---- the resolver ----

json project_nodes(const std::vector<std::pair<std::string, std::string>>& files) {
  // The nodes of all the files go into one flat array, in the form a resolver request carries
  // them.
  json nodes = json::array();
  for (const auto& [path, source] : files) {
    const lang::FileAnalysis a = analyze_snippet(path, source);
    for (const lang::Node& n : a.nodes) {
      nodes.push_back(lang::testing::request_node(n));
    }
  }
  return nodes;
}

using Fact = std::tuple<std::string, std::string, std::string>;  // type, src id part, dst id

// Analyses the files, resolves them as one project and returns the edges as a set, which frees the
// tests from their order.
std::set<Fact> resolved(const std::vector<std::pair<std::string, std::string>>& files) {
  std::set<Fact> out;
  for (const ResolvedEdge& e : resolve_project(project_nodes(files))) {
    // The set would hide a repeated edge, so each insertion is checked to be new.
    EXPECT_TRUE(out.emplace(e.type, e.src, e.dst).second) << "edge emitted twice: " << e.src;
  }
  return out;
}

// Looks for an edge by a part of its source id and the whole of its destination id. Source parts
// mostly end in [ or a comma, so that `CALL->app.Engine[` cannot match a longer name.
bool has(const std::set<Fact>& facts, const std::string& type, const std::string& src_part, const std::string& dst) {
  for (const auto& [t, s, d] : facts) {
    if (t == type && s.find(src_part) != std::string::npos && d == dst) return true;
  }
  return false;
}

// Counts edges by type and source, whatever they lead to. This is what the tests for absent edges
// need: has() asks for one destination and would miss a wrong edge to another.
size_t count_from(const std::set<Fact>& facts, const std::string& type, const std::string& src_part) {
  size_t n = 0;
  // The comparison binds tighter than +=, so n grows by 1 for a match and by 0 otherwise.
  for (const auto& [t, s, d] : facts) n += t == type && s.find(src_part) != std::string::npos;
  return n;
}

// The package app lives under src/, yet main.py and the test file outside src/ both import it as
// plain app, so module names have to be matched without that leading directory.
TEST(PythonResolver, ResolvesImportsCallsAndBasesAcrossFiles) {
  // Engine is declared in core.py and re-exported by the package's __init__.py, so `from app
  // import Engine` takes two steps. Engine defines neither start nor stop: start is found in Base,
  // while stop is found nowhere and must stay without an edge.
  const std::set<Fact> facts = resolved({
      {"src/app/__init__.py", "from .core import Engine\n__all__ = ['Engine']\n"},
      {"src/app/core.py",
       "from .util import helper\nfrom . import util\nclass Base:\n    def start(self): return 1\n"
       "class Engine(Base):\n    def __init__(self): self.start()\n    def run(self):\n"
       "        helper()\n        util.helper()\n        super().start()\n        return self.stop()\n"},
      {"src/app/util.py", "def helper(): return 0\n"},
      {"src/main.py",
       "import app\nimport app.util\nfrom app import Engine\nfrom app.core import Base as B\n"
       "class Car(B):\n    pass\n"
       "def go(e: Engine):\n    e.run()\n    x = Engine()\n    x.start()\n    app.util.helper()\n"
       "    app.Engine()\n    local = helper_local\n    local()\n    len([])\n"},
      {"tests/test_core.py", "from app.core import Engine\ndef test(): Engine().run()\n"},
      // a module bound as a member of its package, as os.path is
      {"src/plat/__init__.py", "from . import posix as path\n"},
      {"src/plat/posix.py", "def join(): pass\n"},
      {"src/uses_plat.py", "import plat.path\nfrom plat.path import join\n"},
  });
  // There is no file plat/path.py. The package's __init__.py binds path to its module posix, and
  // the import has to follow that binding to posix.py.
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/uses_plat.py->IMPORT->plat.path[", "MODULE#src/plat/posix.py"));
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/uses_plat.py->IMPORT_BINDING->join[", "src/plat/posix.py->FUNCTION->join"));
  // imports to modules, including src/ layouts and relative imports
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/app/__init__.py->IMPORT->.core[", "MODULE#src/app/core.py"));
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/app/core.py->IMPORT->.util[", "MODULE#src/app/util.py"));
  // In `from . import util` the import itself leads to the package's __init__.py; the binding
  // util, checked further down, leads to the module util.py.
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/app/core.py->IMPORT->.[", "MODULE#src/app/__init__.py"));
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/main.py->IMPORT->app[", "MODULE#src/app/__init__.py"));
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/main.py->IMPORT->app.util[", "MODULE#src/app/util.py"));
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "tests/test_core.py->IMPORT->app.core[", "MODULE#src/app/core.py"));
  // bindings to what they name, through a package's re-export
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/main.py->IMPORT_BINDING->Engine[", "src/app/core.py->CLASS->Engine"));
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/app/core.py->IMPORT_BINDING->util[", "MODULE#src/app/util.py"));
  // The binding is called B in its id, and the edge leads to the class under its own name, Base.
  EXPECT_TRUE(has(facts, "IMPORTS_FROM", "src/main.py->IMPORT_BINDING->B[", "src/app/core.py->CLASS->Base"));
  // bases across files and through aliases
  EXPECT_TRUE(has(facts, "EXTENDS", "src/app/core.py->CLASS->Engine", "src/app/core.py->CLASS->Base"));
  // Car names its base by the alias B, so the class is found only by way of that import binding.
  EXPECT_TRUE(has(facts, "EXTENDS", "src/main.py->CLASS->Car", "src/app/core.py->CLASS->Base"));
  // calls: imported names, module attributes, self through bases, super, receivers, construction
  const std::string helper = "src/app/util.py->FUNCTION->helper";
  EXPECT_TRUE(has(facts, "CALLS", "src/app/core.py->CALL->helper[", helper));
  EXPECT_TRUE(has(facts, "CALLS", "src/app/core.py->CALL->util.helper[", helper));
  // The call goes through two module attributes, app and then util, before it reaches the
  // function.
  EXPECT_TRUE(has(facts, "CALLS", "src/main.py->CALL->app.util.helper[", helper));
  const std::string start = "src/app/core.py->METHOD->start[in:Base]";
  // self is an Engine in this call, and the method comes from its base, which is why the
  // destination id has in:Base.
  EXPECT_TRUE(has(facts, "CALLS", "src/app/core.py->CALL->self.start[", start));
  EXPECT_TRUE(has(facts, "CALLS", "src/app/core.py->CALL->super().start[", start));
  // x gets its type from `x = Engine()`, and start is then looked up through Engine's base.
  EXPECT_TRUE(has(facts, "CALLS", "src/main.py->CALL->x.start[", start));
  // Here the type comes from the annotation `e: Engine` on the parameter.
  EXPECT_TRUE(has(facts, "CALLS", "src/main.py->CALL->e.run[", "src/app/core.py->METHOD->run[in:Engine]"));
  EXPECT_TRUE(has(facts, "CALLS", "src/main.py->CALL->Engine[", "src/app/core.py->CLASS->Engine"));
  EXPECT_TRUE(has(facts, "CALLS", "src/main.py->CALL->app.Engine[", "src/app/core.py->CLASS->Engine"));
  // what the names do not decide gets no edge
  EXPECT_EQ(count_from(facts, "CALLS", "CALL->self.stop["), 0u);
  // local is assigned from helper_local, a name that nothing in the project defines, so its value
  // is unknown.
  EXPECT_EQ(count_from(facts, "CALLS", "CALL->local["), 0u);
  // len is a Python builtin and has no node in the project to lead to.
  EXPECT_EQ(count_from(facts, "CALLS", "CALL->len["), 0u);
  // The receiver Engine() is an expression and not a name, so the id shows <expr> in its place,
  // and the call gets no edge even though the class is imported.
  EXPECT_EQ(count_from(facts, "CALLS", "tests/test_core.py->CALL-><expr>.run["), 0u);
}

// Attribute types are gathered per class from assignments to self. One assigned class or an
// annotation decides the type; two different classes leave it undecided.
TEST(PythonResolver, ReceiversTypedByConstructionAnnotationOrSelfAttributes) {
  // wheel is constructed in __init__; motor has the annotation Motor on a value from make(), which
  // the project does not define; either is a Wheel in __init__ and a Motor in reset. Racer assigns
  // nothing itself and has to take wheel from Car.
  const std::set<Fact> facts = resolved({
      {"pkg/__init__.py", ""},
      {"pkg/parts.py", "class Wheel:\n    def spin(self): pass\nclass Motor:\n    def run(self): pass\n"},
      {"pkg/car.py",
       "from pkg.parts import Wheel, Motor\nclass Car:\n    def __init__(self):\n        self.wheel = Wheel()\n"
       "        self.motor: Motor = make()\n        self.either = Wheel()\n    def reset(self):\n"
       "        self.either = Motor()\n    def go(self):\n        self.wheel.spin()\n        self.motor.run()\n"
       "        self.either.run()\nclass Racer(Car):\n    def go(self):\n        self.wheel.spin()\n"
       "def main():\n    import pkg.parts\n    w = pkg.parts.Wheel()\n    w.spin()\n"},
  });
  const std::string spin = "pkg/parts.py->METHOD->spin[in:Wheel]";
  // The call self.wheel.spin is written in both Car.go and Racer.go, so the scope is part of the
  // searched text. The comma closes it, because the position hash follows.
  EXPECT_TRUE(has(facts, "CALLS", "pkg/car.py->CALL->self.wheel.spin[in:Car.go,", spin));
  EXPECT_TRUE(has(facts, "CALLS", "pkg/car.py->CALL->self.motor.run[", "pkg/parts.py->METHOD->run[in:Motor]"));
  EXPECT_TRUE(has(facts, "CALLS", "pkg/car.py->CALL->self.wheel.spin[in:Racer.go,", spin));  // set in the base
  EXPECT_TRUE(has(facts, "CALLS", "pkg/car.py->CALL->w.spin[", spin));  // the class imported inside the function
  // Only Motor has a run, but that must not be used to choose between the two classes.
  EXPECT_EQ(count_from(facts, "CALLS", "CALL->self.either.run["), 0u);  // two classes: unknown
}

// Three functions call f() in one file, and each means a different f by Python's scope rules. The
// module-level f is the wrong answer in all three.
TEST(PythonResolver, LocalNamesShadowModuleNamesAndNestedDefsResolve) {
  const std::set<Fact> facts = resolved({
      {"m.py",
       "def f(): pass\ndef g(f):\n    f()\ndef h():\n    def f(): pass\n    f()\n"
       "def k():\n    from other import f\n    f()\n"},
      {"other.py", "def f(): pass\n"},
  });
  // In g the name is a parameter, whose value is not known, so no edge may be made, not even to
  // the module's f.
  EXPECT_EQ(count_from(facts, "CALLS", "m.py->CALL->f[in:g,"), 0u);
  // The nested function's id has in:h, which separates it from the module-level f of the same
  // file.
  EXPECT_TRUE(has(facts, "CALLS", "m.py->CALL->f[in:h,", "m.py->FUNCTION->f[in:h]"));
  // An import inside a function binds the name in that function only, and it wins there over the
  // module's own f.
  EXPECT_TRUE(has(facts, "CALLS", "m.py->CALL->f[in:k,", "other.py->FUNCTION->f"));
}

// Tests the request handler through its bytes: a normal request, an unknown command and input that
// cannot be decoded.
TEST(PythonResolver, DaemonRepliesInMessagePack) {
  const json request{{"cmd", "python-all"},
                     {"nodes", project_nodes({{"a.py", "import b\nb.f()\n"}, {"b.py", "def f(): pass\n"}})}};
  // The bytes are kept in a named vector so that begin and end, used on the next line, come from
  // the same object.
  const std::vector<uint8_t> bytes = json::to_msgpack(request);
  const json reply = json::from_msgpack(handle_resolve_request(std::string(bytes.begin(), bytes.end())));
  EXPECT_EQ(reply["status"], "ok");
  EXPECT_EQ(reply["commands"].size(), 3u);  // IMPORT, IMPORT_BINDING, CALL
  for (const json& c : reply["commands"]) {
    EXPECT_EQ(c["type"], "emit_edge");
    // The metadata is read as a string, so the name of the resolution step is searched for in its
    // text; get would throw if it were an object.
    EXPECT_NE(c["metadata"].get<std::string>().find("python-resolution"), std::string::npos);
  }
  const std::vector<uint8_t> other = json::to_msgpack(json{{"cmd", "other"}});
  // An unknown command gives a reply with an empty command list, even without nodes in the
  // request.
  EXPECT_TRUE(json::from_msgpack(handle_resolve_request(std::string(other.begin(), other.end())))["commands"].empty());
  // MessagePack never uses the byte c1, so decoding fails at once, and the handler has to answer
  // with an error reply instead of letting an exception out.
  EXPECT_EQ(json::from_msgpack(handle_resolve_request("\xc1"))["status"], "error");
}

}  // namespace
}  // namespace tessary::python
