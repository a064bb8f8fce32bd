// The Java analyzer over snippets parsed by the java-parser library exactly
// as `analyze` parses them, and the Java resolver over small projects of
// several files: a table of snippets and the facts each must give, and a
// table of projects and the edges each must (and must not) give.
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/common/compact_tree.h"
#include "languages/common/tree_sitter_parser.h"
#include "languages/java/java_analyzer.h"
#include "languages/java/java_resolver.h"
#include "languages/tests/fact_check.h"
#include "tree_sitter_grammars.h"

namespace tessary::java {
namespace {

using lang::testing::has_fact;
using nlohmann::json;

// Works like the helper of the same name in the Go tests, with the Java grammar. The path matters
// to more than the ids here: analyze_tree compares it with the package clause to find the source
// root, so a snippet's result can change with the path it is given.
lang::FileAnalysis analyze_snippet(const std::string& path, const std::string& source) {
  std::string error;
  const auto tree = lang::CompactTree::parse_tree(lang::tree_sitter_json(tree_sitter_java(), source), &error);
  EXPECT_TRUE(tree) << error;
  return tree ? analyze_tree(path, tree->root()) : lang::FileAnalysis{};
}

// The facts are in has_fact's notation and need not be complete. A node that no fact names is not
// checked, so a binding or flag that must be absent has its own "!" fact.
struct Snippet {
  const char* source;
  std::vector<std::string> facts;
};

// Each source is analyzed as src/A.java, and the module node bears that path as its name, as in
// "EDGE CONTAINS src/A.java a.b". Names in facts are matched whole, so a nested class is looked up
// as Inner, and its full name A.Inner is found in className.
TEST(JavaAnalyzer, SnippetsGiveTheirFacts) {
  const Snippet snippets[] = {
      // package, imports of every form
      {"package a.b;\nimport java.util.List;\nimport java.util.*;\nimport static java.lang.Math.max;\n"
       "import static java.util.Collections.*;\n",
       {"NAMESPACE a.b kind=package", "IMPORT java.util.List kind=single path=java.util.List",
        "IMPORT_BINDING List importedName=List source=java.util", "IMPORT java.util.* kind=on-demand path=java.util",
        "!IMPORT_BINDING *", "IMPORT java.lang.Math.max kind=static static=true",
        "IMPORT_BINDING max source=java.lang.Math static=true", "IMPORT java.util.Collections.* kind=static-on-demand",
        "EDGE CONTAINS java.util.List List", "EDGE CONTAINS src/A.java a.b"}},
      // classes with their hierarchy, nested and local types, positions at the name
      {"package p;\n@Deprecated\npublic abstract class A<T> extends Base<T> implements I, J.K {\n"
       "  static class Inner { void deep() {} }\n  void m() { class Local {} }\n}\n"
       "interface I extends X, Y {}\nenum E implements I { ONE, TWO; int f() { return 1; } }\n"
       "record R(int x, String y) implements I {}\n@interface Ann { String value() default \"\"; }\n",
       {"+CLASS A superClass=Base interfaces=[\"I\",\"J.K\"] abstract=true qualifiedName=p.A",
        "CLASS A annotations=[\"Deprecated\"]", "@CLASS A 3", "CLASS Inner className=A.Inner outerClass=A static=true",
        "METHOD deep className=A.Inner", "CLASS Local local=true", "INTERFACE I interfaces=[\"X\",\"Y\"] kind=interface",
        "ENUM E interfaces=[\"I\"]", "CONSTANT ONE kind=enum className=E", "METHOD f className=E",
        "RECORD R interfaces=[\"I\"]", "VARIABLE x kind=component type=int", "VARIABLE y type=String",
        "INTERFACE Ann kind=annotation", "METHOD value className=Ann abstract=true", "EDGE CONTAINS A Inner",
        "EDGE HAS_METHOD Inner deep", "EDGE HAS_FIELD R x"}},
      // members: methods, constructors, fields, parameters, interface members
      {"class C {\n  private static final int N = 1, M = 2;\n  protected String s;\n"
       "  public C(int a, String... rest) {}\n  static <T> List<T> make(Map<String, T> m, int[] xs) { return null; }\n}\n"
       "interface Q { int K = 3; void run(); default void go() {} static Q of() { return null; } void take(int v); }\n",
       {"VARIABLE N kind=field static=true final=true visibility=private type=int", "VARIABLE M",
        "VARIABLE s visibility=protected type=String", "METHOD C kind=constructor paramCount=2 varargs=true",
        "METHOD C paramTypes=[\"int\",\"String...\"]", "+METHOD C", "METHOD make static=true returnType=List",
        "METHOD make paramTypes=[\"Map\",\"int[]\"]", "PARAMETER a index=0 type=int", "PARAMETER xs index=1",
        "VARIABLE K static=true final=true", "+METHOD run abstract=true", "METHOD go default=true",
        "!METHOD go abstract=true", "METHOD of static=true", "EDGE HAS_SCOPE make method", "EDGE HAS_METHOD Q run",
        "EDGE CONTAINS take v", "EDGE CONTAINS method a"}},
      // calls: receivers and what declares their types
      {"class D extends B {\n  Helper h;\n  D() { super(1); }\n  D(int x) { this(); }\n"
       "  void m(Widget w) {\n    Gadget g = new Gadget();\n    var v = new Thing();\n    local();\n"
       "    w.draw(); g.tick(1, 2); v.spin(); h.help(); this.h.help(); this.run(); super.run();\n"
       "    Util.tool(); a.b.c(); make().next(); new Gadget().tick(0); s.length(); String.valueOf(1);\n"
       "    for (Item it : items) it.use();\n    try (Res r = open()) { r.close(); } catch (IOException e) { e.log(); }\n"
       "    Runnable q = () -> h.help();\n    if (o instanceof Gadget gg) gg.tick(3);\n  }\n}\n",
       {"CALL super kind=constructor argCount=1 className=D", "CALL this kind=constructor argCount=0",
        "CALL local method=false", "CALL w.draw receiverKind=local receiverType=Widget",
        "CALL g.tick receiverType=Gadget argCount=2", "CALL v.spin receiverType=Thing",
        "CALL h.help receiverKind=field receiverType=Helper", "CALL this.h.help receiverKind=field receiverType=Helper",
        "CALL this.run receiverKind=this", "CALL super.run receiverKind=super", "CALL Util.tool receiverKind=name",
        "CALL a.b.c receiverKind=name receiver=a.b", "CALL <expr>.next receiverKind=call receiverCall=10:26",
        "CALL <expr>.tick receiverKind=new receiverType=Gadget", "CALL Gadget new=true",
        "CALL String.valueOf builtin=true", "!CALL Gadget builtin=true", "CALL it.use receiverType=Item", "CALL r.close receiverType=Res",
        "CALL e.log receiverType=IOException", "CALL gg.tick receiverType=Gadget", "EDGE CONTAINS method w.draw"}},
      // anonymous classes: their members are not the outer class's
      {"class O {\n  void run() {}\n  void m() {\n    new Thread(new Runnable() { public void run() { step(); } });\n  }\n}\n",
       {"METHOD run anonymous=true", "CALL step anonymousSuper=Runnable className=O", "CALL Runnable anonymous=true",
        "CALL Thread new=true builtin=true"}},
      // library calls: java.lang classes unless an import names another class of that name
      {"import my.String;\nclass L { void m() { getClass(); new StringBuilder(); String.valueOf(1); Math.max(1, 2); } }\n",
       {"CALL getClass builtin=true", "CALL StringBuilder builtin=true", "!CALL String.valueOf builtin=true",
        "CALL Math.max builtin=true"}},
  };
  for (const Snippet& s : snippets) {
    const lang::FileAnalysis a = analyze_snippet("src/A.java", s.source);
    // A failed fact does not stop the others, so one run shows all that a change to the analyzer
    // has moved.
    for (const std::string& fact : s.facts) EXPECT_TRUE(has_fact(a, fact)) << s.source;
  }
}

// The source root is what is left of a file's folder once the package's path is taken off its end.
// For src/main/java/a/b/C.java in package a.b, the folder src/main/java/a/b ends with a/b, which
// leaves src/main/java. The folder lib/x does not end with a/b, so that file has no root.
TEST(JavaAnalyzer, SourceRootsFollowThePackage) {
  // An empty root and no root are different results: a/b/C.java in package a.b has the project's
  // top folder as its root, written "", while nullptr stands for a file without the key.
  const struct {
    const char* path;
    const char* source;
    const char* root;  // nullptr: none
  } cases[] = {
      {"src/main/java/a/b/C.java", "package a.b;\nclass C {}\n", "src/main/java"},
      {"a/b/C.java", "package a.b;\nclass C {}\n", ""},
      {"lib/x/C.java", "package a.b;\nclass C {}\n", nullptr},
      {"C.java", "class C {}\n", nullptr},
  };
  for (const auto& c : cases) {
    const lang::FileAnalysis a = analyze_snippet(c.path, c.source);
    // The root is stored on the module node, which comes first in the list. The reference points
    // into a, which lives to the end of the loop body.
    const json& meta = a.nodes.front().metadata;
    // Tests the pointer and not the text, so the case with the empty root takes this branch and
    // must find the key.
    if (c.root) {
      // The default "?" makes a missing key fail here even when the expected root is the empty
      // string.
      EXPECT_EQ(meta.value("sourceRoot", "?"), c.root) << c.path;
    } else {
      EXPECT_FALSE(meta.contains("sourceRoot")) << c.path;
    }
  }
}

TEST(JavaAnalyzer, ModuleIdsAndDeepNesting) {
  // One statement with 3000 nested parentheses around g(), then a second method f. The source
  // tests two things at once: that a deep tree is walked to its innermost call, and that overloads
  // of one name get different ids.
  std::string source = "class Deep { int f() { return ";
  for (int i = 0; i < 3000; ++i) source += "(";
  source += "g()";
  for (int i = 0; i < 3000; ++i) source += ")";
  source += "; } void f(int a) {} }\n";
  const lang::FileAnalysis a = analyze_snippet("Deep.java", source);
  EXPECT_EQ(a.module_id, "MODULE#Deep.java");
  EXPECT_TRUE(has_fact(a, "CALL g"));
  // Overloads get ordinals; every id is unique, every edge once.
  std::set<std::string> ids;
  // insert reports false in second when the id is already in the set, so the first repeated id
  // fails and is printed.
  for (const lang::Node& n : a.nodes) EXPECT_TRUE(ids.insert(n.id).second) << n.id;
  std::set<std::tuple<std::string, std::string, std::string>> edges;
  // Member classes, a class within a member class and a class local to a method are the places
  // where one declaration has several enclosing ones, and so where an edge could be added twice.
  // Source, target and type together make an edge; two edges of different types between the same
  // nodes are allowed.
  for (const lang::Edge& e : analyze_snippet("N.java", "class N { class I { class J {} } void m() { class L {} } }").edges) {
    EXPECT_TRUE(edges.emplace(e.src, e.dst, e.type).second) << e.src << " " << e.type << " " << e.dst;
  }
  // f(int a) is the second f declared in Deep, and n:2 is its ordinal. Ids are what other nodes
  // and edges refer to, so the exact text counts.
  EXPECT_TRUE(ids.count("Deep.java->METHOD->f[in:Deep,n:2]"));
}

TEST(JavaAnalyzer, RequestsAreChecked) {
  // In turn: text that is not JSON, a file that is not a string, and a tree with the root type the
  // Go analyzer takes, where Java needs "program".
  EXPECT_FALSE(analyze_request("not json").ok());
  EXPECT_FALSE(analyze_request(R"({"file": 1, "ast": {"t": "program"}})").ok());
  EXPECT_FALSE(analyze_request(R"({"file": "a.java", "ast": {"t": "source_file"}})").ok());
  const auto ok = analyze_request(R"({"file": "a.java", "ast": {"t": "program", "s": [1, 0, 1, 0]}})");
  ASSERT_TRUE(ok.ok());
  // A tree without children still gives its module node, and nothing else.
  EXPECT_EQ(ok.value().nodes.size(), 1u);
}

// The nodes of analysed files as the resolution step streams them: flat
// objects with the position lifted out of the metadata.
json stream_nodes(const std::vector<std::pair<std::string, std::string>>& files) {
  // Files are analyzed one by one and their nodes joined in the order given. The analyzer's own
  // edges are not passed on, so an edge found in these tests comes from the resolver.
  json nodes = json::array();
  for (const auto& [path, source] : files) {
    for (const lang::Node& n : analyze_snippet(path, source).nodes) {
      nodes.push_back(lang::testing::request_node(n));
    }
  }
  return nodes;
}

// The bracket that follows a name in an id can be used to end it: "CALL->join[in:Main.main," fits
// neither a longer name nor a deeper scope such as Main.main.run.
struct Project {
  std::vector<std::pair<std::string, std::string>> files;
  // "TYPE src dst [via]": an edge from a node whose id contains `src` to
  // one whose id ends with `dst` ("#x": contains x); "!TYPE src [dst]": no
  // such edge.
  std::vector<std::string> edges;
};

TEST(JavaResolver, ProjectsGiveTheirEdges) {
  // Shape.unit() is declared to return Shape but creates a Circle. A call on its result must
  // therefore lead to area in Shape: the declared type decides, not the object made.
  const std::string shape =
      "package com.acme.geo;\nimport java.util.List;\npublic interface Shape extends Comparable<Shape> {\n"
      "  double area();\n  default String describe() { return \"s\" + area(); }\n"
      "  static Shape unit() { return new Circle(1.0); }\n}\n";
  // Supplies what is reached by inheritance: the field helper, whose type is the nested class
  // Helper, the static join, the constant SHARED and a constructor for super(...). The nested type
  // makes the expected target Base.Helper rather than Helper.
  const std::string base =
      "package com.acme.geo;\npublic abstract class Base {\n  protected Helper helper;\n"
      "  protected Base(String n) {}\n  public String name() { return \"\"; }\n"
      "  public static String join(String a, String b) { return a + b; }\n"
      "  public static class Helper { public int twice(int x) { return x; } }\n"
      "  public static final Helper SHARED = new Helper();\n}\n";
  // The two constructors are told apart by their ids. this(r) has to reach the first one, whose id
  // ends with "[in:Circle]"; the id of the second ends with an ordinal, so the match at the end of
  // the id refuses it. name() is overridden here, so name() in t stays in Circle while
  // super.name() goes to Base.
  const std::string circle =
      "package com.acme.geo;\npublic class Circle extends Base implements Shape {\n  private final double r;\n"
      "  public Circle(double r) { super(\"c\"); this.r = r; }\n  public Circle(double r, double s) { this(r); }\n"
      "  public double area() { return r; }\n  public Circle scaled(double f) { return new Circle(r * f); }\n"
      "  public int compareTo(Shape o) { return Double.compare(area(), o.area()); }\n"
      "  int t() { return helper.twice(2) + name().length(); }\n  public String name() { return super.name(); }\n}\n";
  // helper() is called from two places with different results. Inside the anonymous Runnable it is
  // found in Main and reported as "this"; from the member class Inner it is found one class
  // further out and reported as "outer". Missing.call() names an unknown class and s.nothing() an
  // unknown method, and neither may be guessed at.
  const std::string main =
      "package com.acme.app;\nimport com.acme.geo.Circle;\nimport com.acme.geo.*;\n"
      "import static com.acme.geo.Base.join;\nimport com.acme.geo.Base.Helper;\n"
      "public class Main {\n  private Circle c = new Circle(2);\n  public static void main(String[] args) {\n"
      "    Shape s = Shape.unit();\n    s.describe();\n    join(\"a\", \"b\");\n    new Main().run();\n"
      "    Helper h = new Helper(); h.twice(1);\n    var made = Shape.unit(); made.area();\n    c.scaled(1).area();\n    Missing.call(); s.nothing();\n"
      "    Runnable q = new Runnable() { public void run() { helper(); } };\n  }\n"
      "  void run() { this.c.name(); c.helper.twice(3); this.c.helper.twice(4); Base.SHARED.twice(5); }\n  static void helper() {}\n"
      "  static class Inner { void go() { helper(); } }\n}\n";
  // c.scaled(1).area() ends in Circle and made.area() in Shape, since scaled returns Circle and
  // unit returns Shape. In the second project both Util classes have the same full name. App lies
  // under the source root a/src/main/java and takes the Util there; App2 has no package and so no
  // source root, nothing decides between the two, and it gets no edge.
  const Project projects[] = {
      {{{"src/main/java/com/acme/geo/Shape.java", shape},
        {"src/main/java/com/acme/geo/Base.java", base},
        {"src/main/java/com/acme/geo/Circle.java", circle},
        {"src/main/java/com/acme/app/Main.java", main}},
       {// imports to the files declaring the types, on-demand imports to the package's files
        "IMPORTS_FROM IMPORT->com.acme.geo.Circle[ #src/main/java/com/acme/geo/Circle.java",
        "IMPORTS_FROM IMPORT->com.acme.geo.*[ #src/main/java/com/acme/geo/Shape.java",
        "IMPORTS_FROM IMPORT->com.acme.geo.*[ #src/main/java/com/acme/geo/Base.java",
        "IMPORTS_FROM IMPORT->com.acme.geo.Base.join[ #src/main/java/com/acme/geo/Base.java",
        "IMPORTS_FROM IMPORT_BINDING->Circle[ CLASS->Circle",
        "IMPORTS_FROM IMPORT_BINDING->join[ METHOD->join[in:Base] static-import",
        "IMPORTS_FROM IMPORT_BINDING->Helper[ CLASS->Helper[in:Base]",
        "!IMPORTS_FROM IMPORT->java.util.List[ #src/main/java/com/acme/geo/Shape.java",
        // hierarchy across files
        "EXTENDS CLASS->Circle CLASS->Base extends", "IMPLEMENTS CLASS->Circle INTERFACE->Shape implements",
        // calls: construction, static, receivers, this/super, static imports, return types
        "CALLS Main.java->CALL->Circle[in:Main, METHOD->Circle[in:Circle] new",
        "CALLS CALL->Shape.unit[in:Main.main, METHOD->unit[in:Shape] static",
        "CALLS CALL->s.describe[in:Main.main, METHOD->describe[in:Shape] receiver",
        "CALLS CALL->join[in:Main.main, METHOD->join[in:Base] static-import",
        "CALLS CALL-><expr>.run[in:Main.main, METHOD->run[in:Main] receiver",
        "CALLS CALL->h.twice[in:Main.main, METHOD->twice[in:Base.Helper] receiver",
        "CALLS CALL-><expr>.area[in:Main.main, METHOD->area[in:Circle] return-type",
        "CALLS CALL->made.area[in:Main.main, METHOD->area[in:Shape] return-type",
        "CALLS CALL->this.c.name[in:Main.run, METHOD->name[in:Circle] receiver",
        "CALLS CALL->c.helper.twice[in:Main.run, METHOD->twice[in:Base.Helper] receiver",
        "CALLS CALL->this.c.helper.twice[in:Main.run, METHOD->twice[in:Base.Helper] receiver",
        "CALLS CALL->Base.SHARED.twice[in:Main.run, METHOD->twice[in:Base.Helper] receiver",
        "CALLS CALL->helper[in:Main.main.run, METHOD->helper[in:Main] this",
        "CALLS CALL->helper[in:Main.Inner.go, METHOD->helper[in:Main] outer",
        "CALLS CALL->super[in:Circle.Circle, METHOD->Base[in:Base] super",
        "CALLS CALL->this[in:Circle.Circle, METHOD->Circle[in:Circle] this",
        "CALLS CALL->area[in:Circle.compareTo, METHOD->area[in:Circle] this",
        "CALLS CALL->o.area[in:Circle.compareTo, METHOD->area[in:Shape] receiver",
        "CALLS CALL->helper.twice[in:Circle.t, METHOD->twice[in:Base.Helper] receiver",
        "CALLS CALL->name[in:Circle.t, METHOD->name[in:Circle] this",
        "CALLS CALL->super.name[in:Circle.name, METHOD->name[in:Base] super",
        // what the facts do not decide gets nothing
        "!CALLS CALL->Missing.call", "!CALLS CALL->s.nothing", "!CALLS CALL->Double.compare"}},
      // two modules of one build declare the same class: each file sees its own module's
      {{{"a/src/main/java/com/x/Util.java", "package com.x;\npublic class Util { public static void run() {} }\n"},
        {"b/src/main/java/com/x/Util.java", "package com.x;\npublic class Util { public static void run() {} }\n"},
        {"a/src/main/java/com/y/App.java", "package com.y;\nimport com.x.Util;\nclass App { void f() { Util.run(); } }\n"},
        {"c/App2.java", "import com.x.Util;\nclass App2 { void f() { Util.run(); } }\n"}},
       {"IMPORTS_FROM a/src/main/java/com/y/App.java->IMPORT->com.x.Util #MODULE#a/src/main/java/com/x/Util.java",
        "!IMPORTS_FROM a/src/main/java/com/y/App.java->IMPORT->com.x.Util #MODULE#b/",
        "CALLS a/src/main/java/com/y/App.java->CALL->Util.run #a/src/main/java/com/x/Util.java->METHOD->run",
        "!IMPORTS_FROM c/App2.java->IMPORT", "!CALLS c/App2.java->CALL"}},
  };
  for (const Project& p : projects) {
    const json nodes = stream_nodes(p.files);
    // Unlike the Go resolver this one takes no module path: packages and source roots are already
    // in the nodes.
    const std::vector<ResolvedEdge> edges = resolve_project(nodes);
    for (const std::string& want : p.edges) {
      std::vector<std::string> words;
      // Splits at single blanks. For "!CALLS CALL->s.nothing" the first blank is at j = 6, the
      // second word starts at 7, and as no blank follows j becomes the size, 22; i is then 23 and
      // the loop ends. Two blanks in a row would give an empty word and shift the ones after it.
      for (size_t i = 0, j; i < want.size(); i = j + 1) {
        j = want.find(' ', i);
        if (j == std::string::npos) j = want.size();
        words.push_back(want.substr(i, j - i));
      }
      const bool negated = words[0][0] == '!';
      const std::string type = negated ? words[0].substr(1) : words[0];
      // "#x" matches an id that contains x; other texts match the end of an id.
      auto matches = [](const std::string& id, const std::string& part) {
        if (part[0] == '#') return id.find(part.substr(1)) != std::string::npos;
        // The length is compared first because the sizes are unsigned: for an id shorter than the
        // text the difference would wrap to a huge position, and compare would throw.
        return id.size() >= part.size() && id.compare(id.size() - part.size(), part.size(), part) == 0;
      };
      bool found = false;
      for (const ResolvedEdge& e : edges) {
        // The number of words decides how much is checked. With two, an edge from such a source to
        // any target counts, which makes "!CALLS CALL->s.nothing" refuse them all; a third word
        // limits the target and a fourth the way it was resolved.
        if (e.type == type && e.src.find(words[1]) != std::string::npos && (words.size() < 3 || matches(e.dst, words[2])) &&
            (words.size() < 4 || e.via == words[3])) {
          found = true;
        }
      }
      // A negated line passes when nothing matched, so one comparison serves both kinds.
      EXPECT_EQ(found, !negated) << want;
    }
  }
}

TEST(JavaResolver, RequestsAndReplies) {
  // A small project with two edges to find: the call of g in f, and A implementing an interface
  // from another file.
  json nodes = stream_nodes({{"A.java", "class A implements I { void f() { g(); } void g() {} }\n"},
                             {"I.java", "interface I {}\n"}});
  // What the graph adds to every node, and members the resolver passes over.
  for (json& n : nodes) {
    n["metadata"]["_generation"] = 3;
    // A list within a map and a map within that list: passing over this value means going through
    // all its levels, or reading would go on in the middle of it.
    n["metadata"]["nested"] = {{"a", json::array({1, {{"b", 2}}})}};
    // A fractional number is encoded as a floating-point value, another form that has to be passed
    // over.
    n["endLine"] = 1.5;
  }
  const std::vector<uint8_t> request =
      json::to_msgpack({{"cmd", "java-all"}, {"edges", json::array()}, {"nodes", nodes}, {"workspace_packages", {}}});
  // The view does not own its bytes, so request must stay alive during the call. The size is
  // passed along because the data may contain zero bytes.
  const std::string reply = handle_resolve_request(std::string_view(reinterpret_cast<const char*>(request.data()), request.size()));
  const json decoded = json::from_msgpack(reply);
  EXPECT_EQ(decoded["status"], "ok");
  std::set<std::string> types;
  for (const json& c : decoded["commands"]) types.insert(c["edge_type"].get<std::string>());
  // The sets must be equal, so edges the analyzer makes itself, such as HAS_METHOD, must not come
  // back as commands. The extra parentheses keep the comma between the braces from splitting the
  // macro's arguments.
  EXPECT_EQ(types, (std::set<std::string>{"CALLS", "IMPLEMENTS"}));
  // ASSERT, since the next line takes the first element, which an empty list does not have.
  ASSERT_FALSE(decoded["commands"].empty());
  // The metadata is JSON text inside a MessagePack string and therefore needs a second parse.
  EXPECT_EQ(json::parse(decoded["commands"][0]["metadata"].get<std::string>())["resolvedVia"], "java-resolution");
  // The bytes are a map with the single entry "x": 1, so decoding succeeds and the error must come
  // from the missing members. The last line of the test covers the other case, a value that is no
  // map.
  EXPECT_EQ(json::from_msgpack(handle_resolve_request(std::string("\x81\xa1x\x01", 4)))["status"], "error");
  const std::vector<uint8_t> other = json::to_msgpack({{"cmd", "kotlin-all"}, {"nodes", nodes}});
  // A command meant for another language is no error: the reply has an empty list of commands,
  // although the nodes are the ones that gave edges above.
  EXPECT_TRUE(json::from_msgpack(handle_resolve_request(std::string_view(reinterpret_cast<const char*>(other.data()), other.size())))["commands"].empty());
  EXPECT_EQ(json::from_msgpack(handle_resolve_request("\x01"))["status"], "error");
}

}  // namespace
}  // namespace tessary::java
