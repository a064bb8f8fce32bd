// The Kotlin analyzer over snippets parsed by kotlin-parser's own tree
// writer (a table of snippets and the facts each must give), and the
// Kotlin and JVM cross-language resolvers over small projects of several
// files, the Java side given as the nodes a Java analysis writes.
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/common/compact_tree.h"
#include "languages/common/semantic_id.h"
#include "languages/common/tree_sitter_parser.h"
#include "languages/kotlin/kotlin_analyzer.h"
#include "languages/kotlin/kotlin_resolver.h"
#include "languages/tests/fact_check.h"
#include "tree_sitter_grammars.h"

namespace tessary::kotlin {
namespace {

using lang::testing::has_fact;
using nlohmann::json;

// Goes through the same JSON tree a real parse gives: the grammar's tree is written as text, read
// back as a CompactTree and analysed from its root. A tree that does not parse fails the test but
// does not stop it, and the empty analysis returned then has no nodes, so a caller that indexes
// into the result must check the size first.
lang::FileAnalysis analyze_snippet(const std::string& path, const std::string& source) {
  std::string error;
  const auto tree = lang::CompactTree::parse_tree(lang::tree_sitter_json(tree_sitter_kotlin(), source), &error);
  EXPECT_TRUE(tree) << error;
  return tree ? analyze_tree(path, tree->root()) : lang::FileAnalysis{};
}

// One source text with the fact strings its analysis must satisfy. In the table below a leading !
// marks a fact that must not hold, an @ form ends in a line number counted from 1, and an EDGE
// form gives the edge type and its two ends, as in `EDGE HAS_METHOD E e` for the method e of enum
// E.
struct Snippet {
  const char* source;
  std::vector<std::string> facts;
};

TEST(KotlinAnalyzer, SnippetsGiveTheirFacts) {
  // The arity row fixes how counts are made, which overload choice later depends on. For `f(a:
  // Int, vararg b: String, c: Int = 2)` paramCount is 3 and requiredParams is 2, since only the
  // default on c lowers it and the vararg still counts. On the calling side `f(1, "x") { }` has
  // argCount 3, because the trailing lambda is an argument, and `h { }` has 1. In the receiver
  // row, made2 comes from Factory.make(), whose type one file cannot tell, so the call itself is
  // recorded as receiverCall.
  const Snippet snippets[] = {
      // package, imports with aliases and stars
      {"@file:JvmName(\"Tools\")\npackage a.b\nimport x.y.Z\nimport x.y.W as V\nimport x.q.*\n",
       {"MODULE m.kt package=a.b jvmName=Tools", "IMPORT x.y.Z kind=import path=x.y.Z", "IMPORT_BINDING Z importedName=Z source=x.y.Z",
        "IMPORT x.y.W alias=V", "IMPORT_BINDING V importedName=W source=x.y.W", "IMPORT x.q.* kind=star path=x.q",
        "IMPORT_BINDING * importedName=*", "EDGE CONTAINS x.y.W V", "@IMPORT x.q.* 5"}},
      // class kinds: data, sealed, abstract, object, companion, interface, enum, type alias
      {"data class P(val x: Int, y: Int)\nsealed class S\nabstract class A\nobject O\nfun interface F { fun f() }\n"
       "interface I : F\nenum class E { ONE, TWO; fun e() {} }\nclass H {\n  companion object {\n    fun make() = H()\n  }\n}\n"
       "typealias M = Map<String, Int>\nprivate class Hidden\n",
       {"+CLASS P kind=data data=true", "VARIABLE x constructorParameter=true className=P kind=val type=Int",
        "!VARIABLE y", "CLASS S kind=sealed", "CLASS A kind=class abstract=true", "CLASS O kind=object",
        "INTERFACE I supertypes=[\"F\"]", "ENUM E kind=enum",
        "CONSTANT ONE kind=enumerator className=E", "METHOD e className=E", "CLASS Companion kind=companion",
        "METHOD make className=H.Companion qualifiedName=H.Companion.make", "TYPE_ALIAS M aliasOf=Map",
        "EDGE HAS_METHOD E e", "EDGE CONTAINS H Companion", "@ENUM E 7"}},
      // arity: parameters with defaults and varargs, arguments with a trailing lambda
      {"fun f(a: Int, vararg b: String, c: Int = 2) {}\nfun g() {\n  f(1, \"x\") { }\n  f()\n  h { }\n}\n",
       {"FUNCTION f paramCount=3 requiredParams=2 vararg=true", "FUNCTION g paramCount=0 requiredParams=0",
        "CALL f argCount=3", "CALL f argCount=0", "CALL h argCount=1"}},
      // annotations before a declaration: it is placed at its name
      {"class W {\n  @Suppress(\"x\")\n  companion object {\n    fun c() {}\n  }\n}\n@Keep\n@Suppress(\"y\")\n"
       "fun interface Fn: (Int) -> Unit {\n  fun call(x: Int)\n}\n@Deprecated(\"z\")\nfun old() {}\n",
       {"@CLASS Companion 3", "@INTERFACE Fn 9", "INTERFACE Fn recovered=true", "@FUNCTION old 13"}},
      // a stretch the parser cannot read keeps its declarations
      {"class G { companion object { fun make() = G() } }\nfun after() {}\n",
       {"CLASS G recovered=true", "METHOD make className=G"}},
      // supertypes: superclass call, interfaces, delegation (also with a body after it)
      {"class C : B(1), I, J by impl { fun c() {} }\nclass D : K by make() {\n  fun d() {}\n}\n",
       {"CLASS C superClass=B supertypes=[\"B\",\"I\",\"J\"] delegates=[\"J\"]", "METHOD c className=C",
        "CLASS D delegates=[\"K\"]", "METHOD d className=D", "CALL make", "!FUNCTION d"}},
      // functions: top-level, extension, member, local, constructors, properties
      {"fun top(a: Int): String = \"\"\nfun String.ext(n: Int) = length\nsuspend fun s() {}\n"
       "class K(val p: Q) {\n  constructor(i: Int) : this(Q())\n  fun m() { fun loc() {}; loc() }\n"
       "  val q: R = R()\n  var v = 1\n}\nconst val C1 = 1\nval topV: List<Int> = listOf()\nval String.size2 get() = 2\n",
       {"+FUNCTION top kind=function returnType=String", "PARAMETER a index=0 type=Int",
        "FUNCTION ext receiverType=String extension=true", "FUNCTION s suspend=true", "METHOD constructor kind=constructor",
        "METHOD m className=K", "FUNCTION loc local=true qualifiedName=K.m.loc", "VARIABLE q type=R className=K",
        "VARIABLE v kind=var", "CONSTANT C1 kind=const", "VARIABLE topV type=List", "VARIABLE size2 receiverType=String",
        "EDGE HAS_SCOPE m method", "@METHOD m 6"}},
      // calls and what types their receivers
      {"class T(val dep: Dep) {\n  private val made = Made()\n  fun run(arg: Arg) {\n    val loc: Loc = get()\n"
       "    val built = Built(1)\n    dep.a(); made.b(); arg.c(); loc.d(); built.e(); this.f(); super.g(); h()\n"
       "    Obj.i(); x.y.z(); untyped.k(); this.dep.l()\n    val made2 = Factory.make()\n    made2.n()\n  }\n}\nfun Ext.go() { inside() }\n",
       {"CALL dep.a receiverType=Dep method=a receiver=dep className=T owner=T.run", "CALL made.b receiverType=Made",
        "CALL arg.c receiverType=Arg", "CALL loc.d receiverType=Loc", "CALL built.e receiverType=Built",
        "CALL this.f receiverType=T", "CALL super.g superCall=true", "CALL h method=h", "CALL Obj.i receiver=Obj",
        "CALL x.y.z receiver=x.y method=z", "!CALL untyped.k receiverType=Dep", "CALL this.dep.l receiverType=Dep",
        "CALL inside thisType=Ext", "CALL Built", "EDGE CONTAINS method dep.a", "CALL made2.n receiverCall=Factory.make"}},
  };
  // The path is the same for each row, which is why the first row can expect a module named m.kt.
  // The checks are EXPECTs, so one run reports all the missing facts, and the streamed source
  // shows which snippet they belong to.
  for (const Snippet& s : snippets) {
    const lang::FileAnalysis a = analyze_snippet("m.kt", s.source);
    for (const std::string& fact : s.facts) {
      EXPECT_TRUE(has_fact(a, fact)) << s.source;
    }
  }
}

// Looks at the nodes directly instead of through fact strings, so it also pins their order: the
// interface has to come second, straight after the node at index 0.
TEST(KotlinAnalyzer, FunInterface) {
  const lang::FileAnalysis a = analyze_snippet("m.kt", "fun interface F { fun f() }\n");
  // Must stop the test when it fails, because the next lines read nodes[1] and a failed parse
  // gives an empty list.
  ASSERT_EQ(a.nodes.size() > 1, true);
  EXPECT_EQ(a.nodes[1].type, "INTERFACE");
  // The empty default makes a missing kind fail the comparison instead of throwing.
  EXPECT_EQ(a.nodes[1].metadata.value("kind", ""), "fun interface");
  // Private declarations are not exported; public top-level ones are.
  const lang::FileAnalysis b = analyze_snippet("m.kt", "private class Hidden\nclass Shown\nprivate fun h() {}\n");
  // Hidden and h are both private, so of the three declarations Shown alone is left. A size other
  // than 1 ends the test before exports[0] is read.
  ASSERT_EQ(b.exports.size(), 1u);
  EXPECT_EQ(b.exports[0].name, "Shown");
}

// Ids are what edges point at, so two nodes with one id would make an edge ambiguous. The snippet
// provokes clashes on purpose: two functions named f, and two calls f() on the same line.
TEST(KotlinAnalyzer, IdsAreUniqueAndDeepNestingPasses) {
  const lang::FileAnalysis a = analyze_snippet("m.kt", "fun f() = 1\nfun f(x: Int) = x\nfun g() { f(); f() }\n");
  std::set<std::string> ids;
  // insert reports false in second when the id is already in the set, so a repeat is caught at its
  // second node and printed.
  for (const lang::Node& n : a.nodes) EXPECT_TRUE(ids.insert(n.id).second) << n.id;
  // The first f keeps the plain id and the second gets the counter n:2. The resolver tests below
  // rely on this numbering to tell overloads apart.
  EXPECT_TRUE(ids.count("m.kt->FUNCTION->f[n:2]"));

  // Builds `val v = ` followed by 5000 open brackets, g() and 5000 closing ones. An analysis that
  // used one stack frame or more per level could overflow the stack on this input.
  std::string deep = "val v = ";
  for (int i = 0; i < 5000; ++i) deep += "(";
  deep += "g()";
  for (int i = 0; i < 5000; ++i) deep += ")";
  const lang::FileAnalysis d = analyze_snippet("d.kt", deep + "\nfun after() {}\n");
  // The function stands on the line after the nested expression, so finding it shows that the walk
  // got through the depth and went on to the next declaration.
  EXPECT_TRUE(has_fact(d, "FUNCTION after"));

  // Two ways for a request to be refused: well-formed JSON whose tree has the root type program,
  // and text that is not JSON. Both must come back as a result that is not ok, not as an
  // exception.
  EXPECT_FALSE(analyze_request("{\"file\": \"x.kt\", \"ast\": {\"t\": \"program\"}}").ok());
  EXPECT_FALSE(analyze_request("not json").ok());
}

// The nodes of analysed Kotlin files as a resolver request carries them.
json project_nodes(const std::vector<std::pair<std::string, std::string>>& files) {
  // One flat array holds the nodes of all the files. Which file a node came from is known only
  // from the node itself, so the paths given in one call must differ.
  json nodes = json::array();
  for (const auto& [path, source] : files) {
    // The loop runs over a member of the analysis returned here. C++ keeps that temporary alive
    // for the whole loop because the range refers directly to its member. Passing the analysis
    // through a function that returns a reference would lose this before C++23 and leave the loop
    // reading freed nodes.
    for (const lang::Node& n : analyze_snippet(path, source).nodes) {
      nodes.push_back(lang::testing::request_node(n));
    }
  }
  return nodes;
}

using Fact = std::tuple<std::string, std::string, std::string>;  // type, src id, dst id

// Turns the resolver's edges into a set of type, source id and destination id, so that the tests
// do not depend on the order of the edges.
std::set<Fact> facts_of(const json& nodes, Scope scope) {
  std::set<Fact> out;
  for (const ResolvedEdge& e : resolve_project(nodes, scope)) {
    // A set would silently swallow a repeated edge, so the result of emplace is checked here. All
    // the tests that go through this helper thereby also test that no edge comes out twice.
    EXPECT_TRUE(out.emplace(e.type, e.src, e.dst).second) << "edge emitted twice: " << e.src << " " << e.dst;
  }
  return out;
}

// Four files in three packages cover the ways a Kotlin name reaches its declaration: by an import,
// by an import under an alias, by a star import, by being in the same package, through a
// supertype, and through the type of the receiver.
TEST(KotlinResolver, ImportsCallsAndSupertypesAcrossFiles) {
  // Several names are reachable in one way only. Local and log are in package app but in another
  // file, so no import names them; Base, Registry and Tools come in through lib.util.* alone;
  // Tools is an alias, so Tools.make has to go on to ToolBox and its companion. In more(), u is
  // made by Circle.unit(), which has no written return type, only the body Circle(1.0).
  const json nodes = project_nodes({
      {"app/Main.kt",
       "package app\nimport lib.shapes.Circle\nimport lib.shapes.Shape as S\nimport lib.util.*\nimport lib.shapes.area2\nimport lib.shapes.Kind\n"
       "class Square(val side: Double) : S, Base() {\n  override fun area() = side * side\n"
       "  fun show(c: Circle) { c.area(); helper(); this.base(); super.base(); Registry.add(c); c.grow(); log() }\n}\n"
       "fun main() { val c = Circle(1.0); c.area(); Circle.unit(); Tools.make(); area2(); Local() }\n"
       "fun more() {\n  val u = Circle.unit()\n  u.area()\n  Kind.ONE.k()\n}\n"},
      {"app/Local.kt", "package app\nclass Local\nfun log() {}\n"},
      {"lib/shapes/Shapes.kt",
       "package lib.shapes\ninterface Shape { fun area(): Double }\n"
       "class Circle(val r: Double) : Shape {\n  override fun area() = r\n  companion object {\n    fun unit() = Circle(1.0)\n  }\n}\n"
       "fun area2() = 0\nfun Shape.grow() {}\nenum class Kind {\n  ONE;\n  fun k() {}\n}\n"},
      {"lib/util/Util.kt",
       "package lib.util\nopen class Base {\n  fun base() {}\n  fun helper() {}\n}\nobject Registry {\n  fun add(s: Any) {}\n}\n"
       "typealias Tools = ToolBox\nclass ToolBox {\n  companion object {\n    fun make() {}\n  }\n}\n"},
  });
  const std::set<Fact> facts = facts_of(nodes, Scope::kKotlin);
  // The source is matched by a part of its id and the destination by the whole of it. The parts
  // end in [ where a longer name could match as well: `CALL->Circle` would also be found in
  // `CALL->Circle.unit[`, while `CALL->Circle[` is not.
  auto has = [&](const std::string& type, const std::string& src_part, const std::string& dst) {
    for (const auto& [t, s, d] : facts) {
      if (t == type && s.find(src_part) != std::string::npos && d == dst) return true;
    }
    return false;
  };
  // Ties a source to the calling file, since other files of the project may hold calls with the
  // same text.
  const std::string main = "app/Main.kt->";
  EXPECT_TRUE(has("IMPORTS_FROM", main + "IMPORT->lib.shapes.Circle[", "MODULE#lib/shapes/Shapes.kt"));
  // A star import names no single declaration, so its edge goes to the file that declares the
  // package.
  EXPECT_TRUE(has("IMPORTS_FROM", main + "IMPORT->lib.util.*[", "MODULE#lib/util/Util.kt"));
  // The binding carries the alias S in its id, but the edge must lead to the declaration under its
  // real name, Shape.
  EXPECT_TRUE(has("IMPORTS_FROM", main + "IMPORT_BINDING->S[", "lib/shapes/Shapes.kt->INTERFACE->Shape"));
  EXPECT_TRUE(has("IMPORTS_FROM", main + "IMPORT_BINDING->area2[", "lib/shapes/Shapes.kt->FUNCTION->area2"));
  // Square lists `S, Base()`: the interface gives IMPLEMENTS and the class gives EXTENDS. S is
  // reached through its alias and Base through the star import.
  EXPECT_TRUE(has("IMPLEMENTS", main + "CLASS->Square", "lib/shapes/Shapes.kt->INTERFACE->Shape"));
  EXPECT_TRUE(has("EXTENDS", main + "CLASS->Square", "lib/util/Util.kt->CLASS->Base"));
  EXPECT_TRUE(has("IMPLEMENTS", "lib/shapes/Shapes.kt->CLASS->Circle", "lib/shapes/Shapes.kt->INTERFACE->Shape"));
  // Shape declares an area too, and its id would end in [in:Shape]. Comparing with this full id
  // proves that the call reaches Circle's override and not the interface's method.
  const std::string circle_area = "lib/shapes/Shapes.kt->METHOD->area[in:Circle]";
  // Main.kt has two calls written c.area, told apart by the scope in their ids. In Square.show the
  // type of c comes from the parameter `c: Circle`; in main, on the next line, it comes from the
  // construction Circle(1.0).
  EXPECT_TRUE(has("CALLS", main + "CALL->c.area[in:Square.show", circle_area));
  EXPECT_TRUE(has("CALLS", main + "CALL->c.area[in:main", circle_area));
  // helper() has no receiver and Main.kt declares no such function, so the call is resolved as a
  // member that Square inherits from Base.
  EXPECT_TRUE(has("CALLS", main + "CALL->helper[", "lib/util/Util.kt->METHOD->helper[in:Base]"));
  EXPECT_TRUE(has("CALLS", main + "CALL->this.base[", "lib/util/Util.kt->METHOD->base[in:Base]"));
  EXPECT_TRUE(has("CALLS", main + "CALL->super.base[", "lib/util/Util.kt->METHOD->base[in:Base]"));
  EXPECT_TRUE(has("CALLS", main + "CALL->Registry.add[", "lib/util/Util.kt->METHOD->add[in:Registry]"));
  // grow is an extension of Shape called on a Circle, and Main.kt does not import it. The edge is
  // expected all the same, so the receiver's supertypes have to count when an extension is
  // matched.
  EXPECT_TRUE(has("CALLS", main + "CALL->c.grow[", "lib/shapes/Shapes.kt->FUNCTION->grow"));
  // Construction leads to the CLASS node here. The Java constructors in the cross-language test
  // below have METHOD nodes of their own and are linked to those.
  EXPECT_TRUE(has("CALLS", main + "CALL->Circle[", "lib/shapes/Shapes.kt->CLASS->Circle"));
  EXPECT_TRUE(has("CALLS", main + "CALL->Circle.unit[", "lib/shapes/Shapes.kt->METHOD->unit[in:Circle.Companion]"));
  // Two steps lie between the call and its target: the alias Tools stands for ToolBox, and make
  // belongs to ToolBox's companion, so the id has in:ToolBox.Companion.
  EXPECT_TRUE(has("CALLS", main + "CALL->Tools.make[", "lib/util/Util.kt->METHOD->make[in:ToolBox.Companion]"));
  EXPECT_TRUE(has("CALLS", main + "CALL->area2[", "lib/shapes/Shapes.kt->FUNCTION->area2"));
  EXPECT_TRUE(has("CALLS", main + "CALL->Local[", "app/Local.kt->CLASS->Local"));
  EXPECT_TRUE(has("CALLS", main + "CALL->log[", "app/Local.kt->FUNCTION->log"));
  // A receiver made by a call: the type the callee declares it returns.
  EXPECT_TRUE(has("CALLS", main + "CALL->u.area[", circle_area));
  // The receiver is the enumerator ONE, which has no methods of its own in this source; k is found
  // on the enum Kind.
  EXPECT_TRUE(has("CALLS", main + "CALL->Kind.ONE.k[", "lib/shapes/Shapes.kt->METHOD->k[in:Kind]"));
  // An import of the file's own declarations gives no file dependency.
  for (const auto& [t, s, d] : facts) {
    // Only edges from an import to a whole file are dependencies between files. Edges from a
    // binding to a declaration are passed over.
    if (t != "IMPORTS_FROM" || !d.starts_with("MODULE#")) continue;
    // Compares the two file paths. The source id is cut at its first arrow, so
    // `app/Main.kt->IMPORT->...` gives app/Main.kt, and the destination is cut after the #, so
    // `MODULE#lib/util/Util.kt` gives lib/util/Util.kt.
    EXPECT_NE(s.substr(0, s.find("->")), d.substr(d.find('#') + 1)) << s << " " << d;
  }
}

// Double and String have no declaration among the nodes, so the receiver's type can be compared by
// its name only. Both extensions share a name and a file, and only that type separates them.
TEST(KotlinResolver, ExtensionsOfTypesFromOutsideTheProject) {
  const json nodes = project_nodes({
      {"a/Ext.kt", "package a.ext\nfun Double.twice() = this * 2\nfun String.twice() = this + this\n"},
      {"b/Use.kt", "package b\nimport a.ext.twice\nfun use(d: Double, s: String) {\n  d.twice()\n  s.twice()\n}\n"},
      {"c/Blind.kt", "package c\nfun blind(d: Double) {\n  d.twice()\n}\n"},
  });
  std::set<std::pair<std::string, std::string>> calls;
  for (const auto& [t, s, d] : facts_of(nodes, Scope::kKotlin)) {
    // Cuts the bracketed part off the call's id, leaving the file and the text of the call, so the
    // expected set below needs no position hashes. The whole set is compared, so an edge from
    // c/Blind.kt would fail the test.
    if (t == "CALLS") calls.emplace(s.substr(0, s.find("[")), d);
  }
  // Each receiver reaches the extension of its own type (both are named
  // `twice`); a file that imports neither reaches none.
  EXPECT_EQ(calls, (std::set<std::pair<std::string, std::string>>{
                       {"b/Use.kt->CALL->d.twice", "a/Ext.kt->FUNCTION->twice"},
                       {"b/Use.kt->CALL->s.twice", "a/Ext.kt->FUNCTION->twice[n:2]"}}));
}

TEST(KotlinResolver, OverloadsByArity) {
  const json nodes = project_nodes({
      {"a/O.kt", "package a\nclass O {\n  fun o(x: Int) {}\n  fun o(x: Int, y: Int) {}\n  fun o(s: String) {}\n"
                 "  fun use() {\n    o(1, 2)\n    o(1)\n    o(1, 2, 3)\n  }\n}\n"},
  });
  // A multimap, because one call may lead to several overloads.
  std::multimap<std::string, std::string> calls;
  for (const auto& [t, s, d] : facts_of(nodes, Scope::kKotlin)) {
    // Keys a call by the tail of its id, from the last `,h:` on. An id without that part would
    // make substr throw, so this works only for calls inside a named scope, where the hash follows
    // a comma.
    if (t == "CALLS") calls.emplace(s.substr(s.rfind(",h:")), d);
  }
  // Gives the targets of the call at a line. Column 4 is fixed, counted from 0, so it finds only
  // calls that start after four spaces, as the three in use() do.
  auto targets_at = [&](int line) {
    std::set<std::string> out;
    for (const auto& [site, dst] : calls) {
      if (site == ",h:" + lang::position_hash(line, 4) + "]") out.insert(dst);
    }
    return out;
  };
  // Two arguments: the only overload taking two. One: both one-argument
  // overloads (types are not compared). Three: none fits, so every one.
  EXPECT_EQ(targets_at(7), (std::set<std::string>{"a/O.kt->METHOD->o[in:O,n:2]"}));
  EXPECT_EQ(targets_at(8), (std::set<std::string>{"a/O.kt->METHOD->o[in:O]", "a/O.kt->METHOD->o[in:O,n:3]"}));
  // With three arguments no overload fits and all three are kept, so counting them is enough.
  EXPECT_EQ(targets_at(9).size(), 3u);
}

// Both classes have a run, so a resolver that matched by name alone would produce edges. Any is
// not a type of the project, unknown is not declared, and the bare run() stands in a top-level
// function, outside both classes.
TEST(KotlinResolver, NamesTheReceiverDoesNotDecideGetNoEdge) {
  const json nodes = project_nodes({
      {"a/A.kt", "package a\nclass A { fun run() {} }\nclass B { fun run() {} }\n"
                 "fun go(x: Any) { x.run(); unknown.run(); run() }\n"},
  });
  for (const auto& [t, s, d] : facts_of(nodes, Scope::kKotlin)) {
    EXPECT_NE(t, "CALLS") << s << " -> " << d;
  }
}

// Java nodes as the Java analysis writes them: types with their package,
// dotted names and supertypes, methods with their class and arity, imports
// by their dotted path, calls by their callee name and receiver type.
json java_node(const std::string& file, const std::string& type, const std::string& name, json metadata,
               const std::string& in = "", const std::string& hash = "") {
  // Ids take the same form as the Kotlin ones: file, type and name joined by arrows, then an
  // optional bracket.
  std::string id = file + "->" + type + "->" + name;
  if (!in.empty() || !hash.empty()) {
    // The bracket joins whichever parts are given. `User.run` with `0004` gives
    // [in:User.run,h:0004], a hash alone gives [h:0001], and `Engine,n:2` passed as the scope
    // gives [in:Engine,n:2]. With neither part there is no bracket.
    id += "[" + (in.empty() ? "" : "in:" + in) + (in.empty() || hash.empty() ? "" : ",") + (hash.empty() ? "" : "h:" + hash) + "]";
  }
  // A module's id has another shape and replaces the one built above. Import edges to a file end
  // at this id.
  if (type == "MODULE") id = "MODULE#" + file;
  // Puts each Java node in package jv. Metadata passed as {} arrives as a JSON null, and this
  // write turns it into an object.
  metadata["package"] = "jv";
  return {{"id", id}, {"semanticId", id}, {"type", type}, {"name", type == "MODULE" ? file : name}, {"file", file},
          {"line", 1}, {"exported", true}, {"metadata", std::move(metadata)}};
}

// One node array holds both languages, and only edges that cross between them may come out. Car is
// the hinge: it extends the Java Engine and is itself the superclass of the Java User.
TEST(JvmCrossResolver, JoinsJavaAndKotlinBothWays) {
  // The two files show both names a Kotlin file can have on the JVM. Named.kt sets its own with
  // @file:JvmName, while App.kt sets none, so Java sees its top-level functions in the class
  // AppKt.
  json nodes = project_nodes({
      {"kt/Named.kt", "@file:JvmName(\"Named\")\npackage kt\nfun named() {}\n"},
      {"kt/App.kt",
       "package kt\nimport jv.Engine\nimport jv.Part\nclass Car(val e: Engine) : Engine(), Part {\n"
       "  fun go() { e.start(); Engine.create(); Engine(2) }\n}\nfun helper() {}\n"},
  });
  const std::string j = "src/jv/Engine.java";
  const std::string u = "src/jv/User.java";
  // The elements of a braced list are const, so each is copied into n, and that copy can then be
  // moved into the array. The hashes only have to differ between nodes of the same name and scope;
  // no check reads them.
  for (json n : {java_node(j, "MODULE", "", {{"language", "java"}}),
                 java_node(j, "CLASS", "Engine", {{"kind", "class"}, {"className", "Engine"}, {"qualifiedName", "jv.Engine"}}),
                 java_node(j, "METHOD", "Engine", {{"kind", "constructor"}, {"className", "Engine"}, {"paramCount", 0}}, "Engine"),
                 java_node(j, "METHOD", "Engine", {{"kind", "constructor"}, {"className", "Engine"}, {"paramCount", 1}},
                           "Engine,n:2"),
                 java_node(j, "METHOD", "start", {{"kind", "method"}, {"className", "Engine"}, {"paramCount", 0}}, "Engine"),
                 java_node(j, "METHOD", "create", {{"kind", "method"}, {"className", "Engine"}, {"static", true}}, "Engine"),
                 java_node("src/jv/Part.java", "MODULE", "", {}),
                 java_node("src/jv/Part.java", "INTERFACE", "Part", {{"kind", "interface"}, {"className", "Part"}}),
                 java_node(u, "MODULE", "", {}),
                 java_node(u, "CLASS", "User", {{"kind", "class"}, {"className", "User"}, {"superClass", "Car"}}),
                 java_node(u, "IMPORT", "kt.Car", {{"kind", "single"}, {"path", "kt.Car"}}, "", "0001"),
                 java_node(u, "IMPORT_BINDING", "Car", {{"importedName", "Car"}, {"source", "kt"}}, "", "0001"),
                 java_node(u, "IMPORT", "kt.AppKt.helper", {{"kind", "static"}, {"path", "kt.AppKt.helper"}, {"static", true}},
                           "", "0002"),
                 java_node(u, "IMPORT", "jv.Part", {{"kind", "single"}, {"path", "jv.Part"}}, "", "0003"),
                 java_node(u, "IMPORT", "kt.AppKt", {{"kind", "single"}, {"path", "kt.AppKt"}}, "", "0008"),
                 java_node(u, "CALL", "Car", {{"className", "User"}, {"calleeName", "Car"}, {"new", true}, {"argCount", 1}},
                           "User.run", "0004"),
                 java_node(u, "CALL", "car.go", {{"className", "User"}, {"calleeName", "go"}, {"method", true},
                                                 {"receiver", "car"}, {"receiverType", "Car"}, {"argCount", 0}},
                           "User.run", "0005"),
                 java_node(u, "CALL", "helper", {{"className", "User"}, {"calleeName", "helper"}, {"argCount", 0}},
                           "User.run", "0006"),
                 java_node(u, "CALL", "kt.Named.named", {{"className", "User"}, {"calleeName", "named"}, {"method", true},
                                                         {"receiver", "kt.Named"}, {"argCount", 0}}, "User.run", "0009"),
                 java_node(u, "CALL", "AppKt.helper", {{"className", "User"}, {"calleeName", "helper"}, {"method", true},
                                                       {"receiver", "AppKt"}, {"argCount", 0}}, "User.run", "0007")}) {
    nodes.push_back(std::move(n));
  }
  // Resolves with the cross-language scope; the last check of this test runs the same nodes with
  // the Kotlin scope.
  const std::set<Fact> facts = facts_of(nodes, Scope::kJvmCross);
  auto has = [&](const std::string& type, const std::string& src_part, const std::string& dst) {
    for (const auto& [t, s, d] : facts) {
      if (t == type && s.find(src_part) != std::string::npos && d == dst) return true;
    }
    return false;
  };
  EXPECT_TRUE(has("IMPORTS_FROM", "kt/App.kt->IMPORT->jv.Engine[", "MODULE#" + j));
  EXPECT_TRUE(has("IMPORTS_FROM", "kt/App.kt->IMPORT_BINDING->Part[", "src/jv/Part.java->INTERFACE->Part"));
  EXPECT_TRUE(has("EXTENDS", "kt/App.kt->CLASS->Car", j + "->CLASS->Engine"));
  EXPECT_TRUE(has("IMPLEMENTS", "kt/App.kt->CLASS->Car", "src/jv/Part.java->INTERFACE->Part"));
  EXPECT_TRUE(has("CALLS", "kt/App.kt->CALL->e.start[", j + "->METHOD->start[in:Engine]"));
  // The receiver is the class name itself, not a value, so create is found as a static method of
  // the imported Engine.
  EXPECT_TRUE(has("CALLS", "kt/App.kt->CALL->Engine.create[", j + "->METHOD->create[in:Engine]"));
  // A Java class's constructor: the one whose parameter count fits.
  EXPECT_TRUE(has("CALLS", "kt/App.kt->CALL->Engine[", j + "->METHOD->Engine[in:Engine,n:2]"));
  // Engine(2) passes one argument, so the constructor with paramCount 0 must not be linked beside
  // the one with paramCount 1.
  EXPECT_FALSE(has("CALLS", "kt/App.kt->CALL->Engine[", j + "->METHOD->Engine[in:Engine]"));
  // Java to Kotlin: imports, a superclass, construction, a method, and a
  // top-level function through a static import and through its facade class.
  EXPECT_TRUE(has("IMPORTS_FROM", u + "->IMPORT->kt.Car", "MODULE#kt/App.kt"));
  // The Java binding gives its source as the package kt and the name separately, whereas the
  // IMPORT node above has the joined path kt.Car. Both have to lead into App.kt.
  EXPECT_TRUE(has("IMPORTS_FROM", u + "->IMPORT_BINDING->Car", "kt/App.kt->CLASS->Car"));
  EXPECT_TRUE(has("IMPORTS_FROM", u + "->IMPORT->kt.AppKt.helper", "MODULE#kt/App.kt"));
  EXPECT_TRUE(has("EXTENDS", u + "->CLASS->User", "kt/App.kt->CLASS->Car"));
  // Kotlin's Car takes its parameters in the class header, and the Java `new` with one argument
  // leads to the CLASS node.
  EXPECT_TRUE(has("CALLS", u + "->CALL->Car[", "kt/App.kt->CLASS->Car"));
  EXPECT_TRUE(has("CALLS", u + "->CALL->car.go[", "kt/App.kt->METHOD->go[in:Car]"));
  EXPECT_TRUE(has("CALLS", u + "->CALL->helper[", "kt/App.kt->FUNCTION->helper"));
  // AppKt is not a node of the project: it stands for the file App.kt, and helper is then looked
  // up among that file's top-level functions.
  EXPECT_TRUE(has("CALLS", u + "->CALL->AppKt.helper[", "kt/App.kt->FUNCTION->helper"));
  // User.java does not import Named, so the receiver kt.Named has to be read as a full package and
  // class name.
  EXPECT_TRUE(has("CALLS", u + "->CALL->kt.Named.named[", "kt/Named.kt->FUNCTION->named"));
  // Edges inside one language belong to that language's own step.
  for (const auto& [t, s, d] : facts) {
    // The language of each end is read from the file name inside its id. Exactly one end has to be
    // Java; an edge within Kotlin gives false twice and fails just as one within Java does.
    const bool src_java = s.find(".java") != std::string::npos;
    const bool dst_java = d.find(".java") != std::string::npos;
    EXPECT_NE(src_java, dst_java) << t << " " << s << " " << d;
  }
  // A Java file importing a Java type is the likeliest such edge, so it is also checked by name.
  EXPECT_FALSE(has("IMPORTS_FROM", u + "->IMPORT->jv.Part", "MODULE#src/jv/Part.java"));
  // The Kotlin step alone reads no Java node.
  EXPECT_TRUE(facts_of(nodes, Scope::kKotlin).empty());
}

// Tests the replies of the request handlers, which take and return MessagePack bytes in strings.
// The single call A() gives the single command expected.
TEST(KotlinResolver, Requests) {
  const json request = {{"cmd", "kotlin-all"}, {"nodes", project_nodes({{"a/A.kt", "package a\nclass A\nfun f() = A()\n"}})}};
  // The lambda keeps the bytes in a named vector, so that begin and end belong to the same object.
  // Two separate to_msgpack calls would give iterators into different vectors.
  const json reply = json::from_msgpack(handle_resolve_request(
      [&] { const auto bytes = json::to_msgpack(request); return std::string(bytes.begin(), bytes.end()); }()));
  EXPECT_EQ(reply["status"], "ok");
  ASSERT_EQ(reply["commands"].size(), 1u);
  // A command the handler does not know is not an error: the reply is ok with no commands, even
  // though the request has no nodes.
  const json other = json::from_msgpack(handle_jvm_cross_request(
      [&] { const auto bytes = json::to_msgpack(json{{"cmd", "other"}}); return std::string(bytes.begin(), bytes.end()); }()));
  EXPECT_EQ(other["status"], "ok");
  EXPECT_TRUE(other["commands"].empty());
  // The byte 01 is valid MessagePack for the number 1, so this tests a request that decodes but is
  // not an object.
  const json bad = json::from_msgpack(handle_resolve_request("\x01"));
  EXPECT_EQ(bad["status"], "error");
}

}  // namespace
}  // namespace tessary::kotlin
