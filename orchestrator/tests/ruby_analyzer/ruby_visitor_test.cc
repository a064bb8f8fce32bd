// One Ruby file's analysis: the file and scope rules, the definition arms,
// calls, references and imports, and the traversal.
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "analyzer/entity_id.h"
#include "ruby_analyzer/ruby_analysis.h"
#include "ruby_analyzer/ruby_visitor.h"
#include "ruby_analyzer/stack_growth.h"

namespace tessary::ruby_analyzer {
namespace {

using analyzer::FileAnalysis;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using nlohmann::json;

// Both analyze, by default, and id use this path, so ids built with id match only an analysis run
// under it. The two tests that pass another path compare literal names and ids instead.
const std::string kFile = "lib/a.rb";

// A failed analysis is recorded without stopping the test and comes back as an empty FileAnalysis,
// which has no module node either. Callers that index into nodes therefore use at or assert the
// size first.
FileAnalysis analyze(const std::string& source, const std::string& file = kFile) {
  auto result = analyze_ruby_source(file, source);
  EXPECT_TRUE(result.ok()) << result.error().chain();
  return result.ok() ? std::move(result).value() : FileAnalysis{};
}

// The pointers point into a.nodes, so the analysis must stay alive and unchanged while they are
// used; the tests keep it in a local. They come in the order of a.nodes, which tests rely on when
// they tell the first of two like-named nodes from the second.
std::vector<const GraphNode*> nodes_of(const FileAnalysis& a, const std::string& type,
                                       const std::string& name) {
  std::vector<const GraphNode*> out;
  for (const auto& n : a.nodes) {
    if (n.type == type && n.name == name) out.push_back(&n);
  }
  return out;
}

// The one node of that type and name (failing the test when not one).
const GraphNode& node(const FileAnalysis& a, const std::string& type, const std::string& name) {
  // EXPECT_EQ below does not leave the function, so a reference must still be returned when the
  // count is not one. The static gives it an empty node that outlives the call.
  static const GraphNode missing;
  auto found = nodes_of(a, type, name);
  EXPECT_EQ(found.size(), 1u) << type << " " << name;
  return found.size() == 1 ? *found[0] : missing;
}

// Edges are copied out in the order the analysis holds them, so a result may outlive a temporary
// and its order can be asserted.
std::vector<GraphEdge> edges(const FileAnalysis& a, const std::string& type) {
  std::vector<GraphEdge> out;
  for (const auto& e : a.edges) {
    if (e.type == type) out.push_back(e);
  }
  return out;
}

// Metadata is not compared, and one match is enough: a duplicated edge passes here. Tests that
// care about the number of edges also check the size of edges().
bool has_edge(const FileAnalysis& a, const std::string& src, const std::string& type,
              const std::string& dst) {
  for (const auto& e : a.edges) {
    if (e.src == src && e.type == type && e.dst == dst) return true;
  }
  return false;
}

// Order and duplicates are kept, so ElementsAre on the result also pins the order in which nodes
// were made.
std::vector<std::string> names_of_type(const FileAnalysis& a, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& n : a.nodes) {
    if (n.type == type) out.push_back(n.name);
  }
  return out;
}

// The parent takes several forms: a plain scope name such as K, the singleton form <<K for
// class-level methods, or the whole id of a method or block for its parameters. Entities
// identified by position need a hash as well, and their tests call semantic_id directly.
std::string id(const std::string& type, const std::string& name,
               std::optional<std::string> parent = std::nullopt) {
  return analyzer::semantic_id(kFile, type, name, parent);
}

// The id of the node for the file itself, which must be kept in step with kFile. A Ruby module
// written in the source also has type MODULE, but its id comes from id("MODULE", name).
const std::string kModule = "MODULE#lib/a.rb";
using Position = std::pair<int64_t, int64_t>;

// ---- file analysis and scopes --------------------------------------------------

TEST(RubyFileTest, EmptySourceGivesOnlyTheModuleNode) {
  const FileAnalysis a = analyze("", "app/models/user.rb");
  ASSERT_EQ(a.nodes.size(), 1u);
  EXPECT_THAT(a.edges, IsEmpty());
  const GraphNode& m = a.nodes[0];
  EXPECT_EQ(m.id, "MODULE#app/models/user.rb");
  EXPECT_EQ(a.module_id, m.id);
  EXPECT_EQ(m.type, "MODULE");
  EXPECT_EQ(m.name, "user");
  EXPECT_EQ(m.file, "app/models/user.rb");
  EXPECT_EQ(std::vector<int64_t>({m.line, m.column, m.end_line, m.end_column}),
            std::vector<int64_t>({1, 0, 0, 0}));
  EXPECT_TRUE(m.exported);
}

TEST(RubyFileTest, ModuleNameIsTheLastPartWithoutItsRbSuffixes) {
  // The suffix is removed repeatedly, so x.rb.rb becomes x. A path ending in a slash has an empty
  // last part, and a file called just .rb has nothing left once the suffix is gone; both give an
  // empty name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"lib/a.rb", "a"}, {"x.rb.rb", "x"}, {"Rakefile", "Rakefile"}, {"lib/", ""}, {"lib/.rb", ""}};
  for (const auto& [file, name] : cases) {
    EXPECT_EQ(analyze("", file).nodes.at(0).name, name) << file;
  }
}

TEST(RubyFileTest, LiteralsAloneMakeNothing) {
  const FileAnalysis a = analyze("1\n2.5\n\"s\"\n:sym\nnil\ntrue\n3r\n2i\n/re/\n");
  EXPECT_EQ(a.nodes.size(), 1u);
  EXPECT_THAT(a.edges, IsEmpty());
}

TEST(RubyFileTest, OffsetsBecomeLinesFromOneAndByteColumnsFromZero) {
  const auto table = RubyVisitor::line_table("a\nb");
  EXPECT_THAT(table, ElementsAre(0u, 2u));
  EXPECT_EQ(RubyVisitor::line_column(table, 0), (Position{1, 0}));
  EXPECT_EQ(RubyVisitor::line_column(table, 1), (Position{1, 1}));
  EXPECT_EQ(RubyVisitor::line_column(table, 2), (Position{2, 0}));
  EXPECT_THAT(RubyVisitor::line_table(""), ElementsAre(0u));
  // Columns count bytes: "é" is two.
  const FileAnalysis a = analyze("x = \"é\"; y = 1\n");
  // The quote is at byte 4, é takes bytes 5 and 6, and the closing quote, semicolon and space take
  // 7 to 9, which puts y at 10. Counting characters would give 9.
  EXPECT_EQ(node(a, "VARIABLE", "y").column, 10);
}

TEST(RubyFileTest, ReferencesResolveThroughEnclosingScopesAfterTheWalk) {
  const FileAnalysis a = analyze(
      "class K\n"
      "  LIMIT = 1\n"
      "  def m\n"
      "    LIMIT\n"   // declared in the class: found through the parent scope
      "    later\n"   // a method call, not a reference
      "    Missing\n"
      "  end\n"
      "end\n");
  const GraphNode& limit = node(a, "REFERENCE", "LIMIT");
  EXPECT_TRUE(has_edge(a, limit.id, "READS_FROM", id("CONSTANT", "LIMIT", "K")));
  // A reference that was found carries no resolved key at all; only a failed lookup writes false.
  EXPECT_FALSE(limit.metadata.contains("resolved"));
  const GraphNode& missing = node(a, "REFERENCE", "Missing");
  // The default of true makes a missing key fail the check, so the analysis must have written
  // false itself.
  EXPECT_EQ(missing.metadata.value("resolved", true), false);
  // Resolution edges come after every edge of the walk.
  ASSERT_FALSE(a.edges.empty());
  EXPECT_EQ(a.edges.back().type, "READS_FROM");
  EXPECT_EQ(edges(a, "READS_FROM").size(), 1u);
}

TEST(RubyFileTest, ADeclarationLaterInTheScopeIsFoundToo) {
  // The use in m is walked before the assignment, so a lookup made during the walk would miss
  // LIMIT. Resolving afterwards sees all declarations of the class.
  const FileAnalysis a = analyze("class K\n  def m; LIMIT; end\n  LIMIT = 1\nend\n");
  EXPECT_TRUE(has_edge(a, node(a, "REFERENCE", "LIMIT").id, "READS_FROM", id("CONSTANT", "LIMIT", "K")));
}

TEST(RubyFileTest, AMethodDefinedInsideItselfDoesNotHangTheResolution) {
  // Both methods share one id, so the scope chain loops back on itself.
  const FileAnalysis a = analyze("class H\n  def e\n    def e; end\n    Nothing\n  end\nend\n");
  // Reaching this line is half the test: a lookup of Nothing that kept following parent scopes
  // would circle between a method and itself. The search has to end and mark the name unresolved.
  EXPECT_EQ(node(a, "REFERENCE", "Nothing").metadata.value("resolved", true), false);
}

// ---- definitions --------------------------------------------------------------------

TEST(RubyDefinitionTest, ClassInModuleWithSuperclass) {
  const FileAnalysis a = analyze("module M\n  class Foo < Bar; end\nend\n");
  const std::string mod = id("MODULE", "M");
  const GraphNode& foo = node(a, "CLASS", "Foo");
  EXPECT_EQ(foo.id, id("CLASS", "Foo", "M"));
  // The metadata is compared as a whole, so an extra key fails as surely as a missing one.
  EXPECT_EQ(foo.metadata, json({{"superclass", "Bar"}, {"namespace", "M"}, {"qualifiedName", "M::Foo"}}));
  EXPECT_TRUE(foo.exported);
  // Bar is not in the file: the resolver links it, no edge dangles here.
  EXPECT_THAT(edges(a, "EXTENDS"), IsEmpty());
  EXPECT_TRUE(has_edge(a, mod, "HAS_SCOPE", foo.id));
  EXPECT_TRUE(has_edge(a, mod, "CONTAINS", foo.id));
  // Exports come in the order the definitions open, the outer module before the class inside it.
  ASSERT_EQ(a.exports.size(), 2u);
  EXPECT_EQ(a.exports[0], (ExportInfo{"M", mod, "module", std::nullopt}));
  EXPECT_EQ(a.exports[1], (ExportInfo{"Foo", foo.id, "class", std::nullopt}));
}

TEST(RubyDefinitionTest, SuperclassOfTheFileIsLinkedByItsLexicalName) {
  // The file holds two classes named MimePart, and the scope decides between them. BufferPart sits
  // inside Mail and gets Mail's own, Top gets the top-level one, and Far reaches Mail's through
  // the written path. Linking by bare name alone would confuse the two.
  const FileAnalysis a = analyze(
      "module Mail\n  class MimePart; end\n  class BufferPart < MimePart; end\nend\n"
      "class MimePart; end\nclass Top < MimePart; end\nclass Far < Mail::MimePart; end\n");
  const auto extends = edges(a, "EXTENDS");
  std::vector<std::string> links;
  for (const auto& e : extends) links.push_back(e.src + " < " + e.dst);
  EXPECT_THAT(links, ElementsAre(id("CLASS", "BufferPart", "Mail") + " < " + id("CLASS", "MimePart", "Mail"),
                                 id("CLASS", "Top") + " < " + id("CLASS", "MimePart"),
                                 id("CLASS", "Far") + " < " + id("CLASS", "MimePart", "Mail")));
  for (const auto& e : extends) EXPECT_FALSE(nodes_of(a, "CLASS", "MimePart").empty()) << e.dst;
}

TEST(RubyDefinitionTest, SuperclassExpressionIsItsSourceText) {
  const FileAnalysis a = analyze("class Foo < Struct.new(:a); end\n");
  EXPECT_EQ(node(a, "CLASS", "Foo").metadata.value("superclass", ""), "Struct.new(:a)");
}

TEST(RubyDefinitionTest, ModulePathAtTopLevel) {
  // The path is kept whole as one name, with no separate node for A and no parent in the id. At
  // file level the module gets HAS_SCOPE from the file node but no CONTAINS, whereas a class
  // nested in a module gets both.
  const FileAnalysis a = analyze("module A::B; end\n");
  const GraphNode& mod = node(a, "MODULE", "A::B");
  EXPECT_EQ(mod.id, id("MODULE", "A::B"));
  EXPECT_TRUE(has_edge(a, kModule, "HAS_SCOPE", mod.id));
  EXPECT_FALSE(has_edge(a, kModule, "CONTAINS", mod.id));
  EXPECT_EQ(a.exports.at(0).kind, "module");
}

TEST(RubyDefinitionTest, MethodsParametersAndHasMethod) {
  const FileAnalysis a = analyze("class K\n  def self.build(x); end\nend\ndef helper; end\n");
  const GraphNode& build = node(a, "FUNCTION", "build");
  // The owner <<K marks a method of the class object, while HAS_METHOD still starts at the class K
  // because no singleton-class node exists here.
  EXPECT_EQ(build.id, id("FUNCTION", "build", "<<K"));
  EXPECT_EQ(build.metadata,
            json({{"kind", "method"}, {"visibility", "public"}, {"static", true}, {"owner", "<<K"}}));
  EXPECT_TRUE(build.exported);
  EXPECT_TRUE(has_edge(a, id("CLASS", "K"), "HAS_METHOD", build.id));
  EXPECT_EQ(node(a, "PARAMETER", "x").id, id("PARAMETER", "x", build.id));
  const GraphNode& helper = node(a, "FUNCTION", "helper");
  EXPECT_EQ(helper.id, id("FUNCTION", "helper"));
  // Only build counts: helper is defined at the top level and has no class to own it.
  EXPECT_EQ(edges(a, "HAS_METHOD").size(), 1u);
}

TEST(RubyDefinitionTest, SingletonClassBody) {
  const FileAnalysis a = analyze("class K\n  class << self\n    def x; end\n  end\nend\n");
  const GraphNode& singleton = node(a, "CLASS", "<<self");
  EXPECT_EQ(singleton.id, analyzer::semantic_id(kFile, "CLASS", "<<self", std::nullopt,
                                                analyzer::position_hash(2, 2)));
  EXPECT_EQ(singleton.metadata, json({{"singleton", true}}));
  EXPECT_FALSE(singleton.exported);
  const GraphNode& x = node(a, "FUNCTION", "x");
  // The method's id is the one def self.x would get, built from <<K. Only the HAS_METHOD edge
  // differs, starting at the singleton node rather than at K.
  EXPECT_EQ(x.id, id("FUNCTION", "x", "<<K"));
  EXPECT_TRUE(has_edge(a, singleton.id, "HAS_METHOD", x.id));
  // The one export is K; the singleton class is not exported.
  EXPECT_EQ(a.exports.size(), 1u);
}

TEST(RubyDefinitionTest, BlockWithParameterAndAssignment) {
  const FileAnalysis a = analyze("[1, 2].each { |v| w = v }\n");
  const GraphNode& block = node(a, "FUNCTION", "<block>");
  EXPECT_EQ(block.metadata, json({{"kind", "block"}}));
  EXPECT_TRUE(has_edge(a, kModule, "CONTAINS", block.id));
  EXPECT_EQ(node(a, "PARAMETER", "v").id, id("PARAMETER", "v", block.id));
  const GraphNode& w = node(a, "VARIABLE", "w");
  EXPECT_EQ(w.metadata, json({{"kind", "local"}}));
  // The edge runs from the variable to the node made by its value, here the read of the block
  // parameter rather than the parameter itself.
  EXPECT_TRUE(has_edge(a, w.id, "ASSIGNED_FROM", node(a, "REFERENCE", "v").id));
}

TEST(RubyDefinitionTest, AssignmentLinksToTheFirstNodeOfTheValue) {
  const FileAnalysis a = analyze("x = 1\ny = z = compute\n");
  // Three assignments give two edges: y to z, and z to the call of compute. The literal 1 makes no
  // node, so x has nothing to link to and must not pick up a node from the next statement.
  EXPECT_THAT(edges(a, "ASSIGNED_FROM"), ::testing::SizeIs(2));
  EXPECT_TRUE(has_edge(a, id("VARIABLE", "y"), "ASSIGNED_FROM", id("VARIABLE", "z")));
  EXPECT_FALSE(has_edge(a, id("VARIABLE", "x"), "ASSIGNED_FROM", id("VARIABLE", "z")));
}

TEST(RubyDefinitionTest, ParametersOfEveryKindInOrder) {
  const FileAnalysis a = analyze("def m(a, b = 1, *c, d, e:, f: 2, **g, &h); end\n"
                                 "def n(*, **, &); end\n"
                                 "def o(...); end\n"
                                 "def p(**nil); end\n");
  // Unnamed parameters are named by their sigils, so n gives * and **, while its bare & makes no
  // node. No name is used twice across the four methods, which lets node() look each one up below.
  EXPECT_THAT(names_of_type(a, "PARAMETER"),
              ElementsAre("a", "b", "c", "d", "e", "f", "g", "h", "*", "**", "...", "**nil"));
  const std::vector<std::pair<std::string, json>> metadata = {
      {"a", json::object()},
      {"b", {{"default", true}}},
      {"c", {{"rest", true}}},
      {"e", {{"keyword", true}}},
      {"f", {{"keyword", true}, {"default", true}}},
      {"g", {{"keyword_rest", true}}},
      {"h", {{"block", true}}},
      {"*", {{"rest", true}}},
      {"**", {{"keyword_rest", true}}},
      {"...", {{"forwarding", true}}},
      {"**nil", {{"no_keywords", true}}},
  };
  for (const auto& [name, expected] : metadata) {
    EXPECT_EQ(node(a, "PARAMETER", name).metadata, expected) << name;
  }
}

TEST(RubyDefinitionTest, NumberedAndItParameters) {
  const FileAnalysis a = analyze("list.map { _1 + _3 }\nlist.each { it }\n");
  // The highest number used sets how many parameters the block has: _3 brings in _2 although the
  // body never mentions it. The implicit it becomes a single parameter without metadata.
  EXPECT_THAT(names_of_type(a, "PARAMETER"), ElementsAre("_1", "_2", "_3", "it"));
  EXPECT_EQ(node(a, "PARAMETER", "_2").metadata, json({{"numbered", true}}));
  EXPECT_EQ(node(a, "PARAMETER", "it").metadata, json::object());
}

TEST(RubyDefinitionTest, ForLoopWalksIndexAndCollectionBeforeItsScope) {
  const FileAnalysis a = analyze("for i in list\n  puts i\nend\n");
  const GraphNode& i = node(a, "VARIABLE", "i");
  // A for loop opens no variable scope in Ruby, so i is declared in the surrounding scope and
  // remains visible after the loop.
  EXPECT_TRUE(has_edge(a, kModule, "DECLARES", i.id));
  const GraphNode& scope = node(a, "SCOPE", "block");
  EXPECT_EQ(scope.metadata, json({{"kind", "block"}}));
  EXPECT_EQ(scope.id, analyzer::semantic_id(kFile, "SCOPE", "for", std::nullopt,
                                            analyzer::position_hash(1, 0)));
  EXPECT_TRUE(has_edge(a, kModule, "HAS_SCOPE", scope.id));
  EXPECT_TRUE(has_edge(a, scope.id, "CONTAINS", node(a, "CALL", "puts").id));
  // Index, then collection, then the loop's scope.
  std::vector<std::string> order;
  for (const auto& n : a.nodes) order.push_back(n.type + ":" + n.name);
  // list was never assigned, so it is a call, while the i in the body reads the loop variable and
  // is a reference.
  EXPECT_THAT(order, ElementsAre("MODULE:a", "VARIABLE:i", "CALL:list", "SCOPE:block", "CALL:puts",
                                 "REFERENCE:i"));
}

TEST(RubyDefinitionTest, ConstantsAndVariablesOfEveryKind) {
  const FileAnalysis a = analyze(
      "FOO::BAR = 1\n"
      "class K\n"
      "  FOO::BAR ||= 1\n"
      "  C = 1\n"
      "  @i = 1\n"
      "  @@c += 1\n"
      "  $g ||= 1\n"
      "  alias $new $old\n"
      "  alias new_m old_m\n"
      "end\n");
  struct Case {
    std::string type, name, id;
    json metadata;
  };
  // Globals keep an id without a parent even when written inside K, because they belong to no
  // class; instance and class variables and the method alias take K. Compound writes such as +=
  // and ||= declare their target just as a plain assignment does.
  const std::vector<Case> cases = {
      {"CONSTANT", "C", id("CONSTANT", "C", "K"), json::object()},
      {"VARIABLE", "@i", id("VARIABLE", "@i", "K"), {{"kind", "instance"}}},
      {"VARIABLE", "@@c", id("VARIABLE", "@@c", "K"), {{"kind", "class"}}},
      {"VARIABLE", "$g", id("VARIABLE", "$g"), {{"kind", "global"}}},
      {"VARIABLE", "$new", id("VARIABLE", "$new"), {{"kind", "global"}, {"alias_of", "$old"}}},
      {"FUNCTION", "new_m", id("FUNCTION", "new_m", "K"), {{"kind", "alias"}, {"alias_of", "old_m"}}},
  };
  for (const Case& c : cases) {
    const GraphNode& n = node(a, c.type, c.name);
    EXPECT_EQ(n.id, c.id) << c.name;
    EXPECT_EQ(n.metadata, c.metadata) << c.name;
  }
  // The same path is written at the top level and in K, so node() would fail on it. The ids differ
  // only by the parent K.
  const auto bar = nodes_of(a, "CONSTANT", "FOO::BAR");
  ASSERT_EQ(bar.size(), 2u);
  EXPECT_EQ(bar[0]->id, id("CONSTANT", "FOO::BAR"));
  EXPECT_EQ(bar[1]->id, id("CONSTANT", "FOO::BAR", "K"));
  EXPECT_TRUE(bar[0]->exported);
}

TEST(RubyDefinitionTest, VisibilityEndsWithTheBodyThatSetIt) {
  // A bare visibility call lasts until the end of its class, module or
  // singleton-class body; top-level methods after it are public again.
  const FileAnalysis a = analyze(
      "class K; private; def a; end; public; def b; end; end\n"
      "def c; end\n"
      "module M; private; def d; end; end\n"
      "def e; end\n"
      "class L; class << self; private; def f; end; end; def g; end; end\n"
      "private def h; end\n"
      "def i; end\n");
  // private with a method definition as its argument affects that method alone: h is private and i
  // is public again. In L, the private inside the singleton body ends with that body, so g is
  // public.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "private"}, {"b", "public"}, {"c", "public"}, {"d", "private"}, {"e", "public"},
      {"f", "private"}, {"g", "public"}, {"h", "private"}, {"i", "public"}};
  for (const auto& [name, visibility] : expected) {
    const GraphNode& fn = node(a, "FUNCTION", name);
    EXPECT_EQ(fn.metadata.value("visibility", ""), visibility) << name;
    EXPECT_EQ(fn.exported, visibility == "public") << name;
  }
}

// ---- calls, references, imports ---------------------------------------------------

TEST(RubyCallTest, RequireImports) {
  struct Case {
    std::string source, name, kind;
  };
  // Only a plain string gives its text as the name. A method call, an interpolated string, a
  // symbol and a missing argument all become <dynamic>.
  const std::vector<Case> cases = {
      {"require \"json\"", "json", "require"},
      {"require_relative \"../lib/x\"", "../lib/x", "require_relative"},
      {"require name", "<dynamic>", "require"},
      {"require \"a#{b}\"", "<dynamic>", "require"},
      {"require :sym", "<dynamic>", "require"},
      {"require", "<dynamic>", "require"},
  };
  for (const Case& c : cases) {
    // The class wrapper tells the two edges apart: CONTAINS starts at the scope around the call,
    // here K, but IMPORTS_FROM starts at the file's module.
    const FileAnalysis a = analyze("class K\n  " + c.source + "\nend\n");
    const GraphNode& import = node(a, "IMPORT", c.name);
    EXPECT_EQ(import.metadata, json({{"kind", c.kind}, {"source", c.name}})) << c.source;
    EXPECT_TRUE(has_edge(a, id("CLASS", "K"), "CONTAINS", import.id)) << c.source;
    ASSERT_EQ(edges(a, "IMPORTS_FROM").size(), 1u);
    const GraphEdge e = edges(a, "IMPORTS_FROM")[0];
    EXPECT_EQ(e.src, kModule);
    EXPECT_EQ(e.dst, import.id);
    EXPECT_EQ(e.metadata, json({{"source", c.name}}));
    // Nothing below the call is walked and no CALL is made.
    EXPECT_THAT(names_of_type(a, "CALL"), IsEmpty()) << c.source;
    EXPECT_THAT(names_of_type(a, "REFERENCE"), IsEmpty()) << c.source;
  }
}

TEST(RubyCallTest, MixinsImportFromTheEnclosingClass) {
  const FileAnalysis a = analyze("class K\n  include Comparable, Enumerable\n  extend Foo::Bar\nend\n");
  // This is the position of the include call, not of its arguments. Both modules named by that
  // call share the hash, and only their names keep the two ids apart.
  const std::string hash = analyzer::position_hash(2, 2);
  for (const std::string name : {"Comparable", "Enumerable"}) {
    const GraphNode& import = node(a, "IMPORT", name);
    EXPECT_EQ(import.id, analyzer::semantic_id(kFile, "IMPORT", name, std::nullopt, hash));
    EXPECT_EQ(import.metadata, json({{"kind", "include"}, {"source", name}, {"namespace", "K"}}));
  }
  EXPECT_EQ(node(a, "IMPORT", "Foo::Bar").metadata.value("kind", ""), "extend");
  const auto imports = edges(a, "IMPORTS_FROM");
  ASSERT_EQ(imports.size(), 3u);
  // Unlike a require, a mixin belongs to the class that receives it, so its edge starts at K and
  // not at the file.
  for (const auto& e : imports) EXPECT_EQ(e.src, id("CLASS", "K"));
  EXPECT_EQ(imports[0].metadata, json({{"kind", "include"}}));
  EXPECT_THAT(names_of_type(a, "CALL"), IsEmpty());
  EXPECT_THAT(names_of_type(a, "REFERENCE"), IsEmpty());
}

TEST(RubyCallTest, OrdinaryCallWithArguments) {
  const FileAnalysis a = analyze("def m(x)\n  foo.bar(x, 1, @y, self, Z)\nend\nputs 1\n");
  const std::string method = id("FUNCTION", "m");
  const GraphNode& call = node(a, "CALL", "foo.bar");
  EXPECT_EQ(call.metadata, json({{"receiver", "foo"}, {"method", "bar"}, {"dynamicReceiver", true}}));
  // The method contains its calls; CALLS goes from a call to its callee.
  EXPECT_TRUE(has_edge(a, method, "CONTAINS", call.id));
  EXPECT_FALSE(has_edge(a, method, "CALLS", call.id));
  // Each argument that makes a node is passed as that node; a literal makes
  // none.
  std::vector<std::string> args;
  for (const auto& e : edges(a, "PASSES_ARGUMENT")) {
    if (e.src != call.id) continue;
    const GraphNode* target = nullptr;
    for (const GraphNode& n : a.nodes) {
      if (n.id == e.dst) target = &n;
    }
    ASSERT_NE(target, nullptr) << e.dst;
    args.push_back(target->type + " " + target->name + "=" + e.metadata.value("name", "") + "@" +
                   std::to_string(e.metadata.value("index", -1)));
  }
  // Indexes count all written arguments, including those that make no node: the literal 1 at index
  // 1 and self at index 3 are skipped, leaving 0, 2 and 4.
  EXPECT_THAT(args, ElementsAre("REFERENCE x=x@0", "REFERENCE @y=@y@2", "REFERENCE Z=Z@4"));
  EXPECT_TRUE(has_edge(a, method, "CONTAINS", node(a, "CALL", "foo").id));
}

TEST(RubyCallTest, ReceiversAndOperators) {
  const FileAnalysis a = analyze("Foo::Bar.new\na.b.c\nx + y\n!z\n");
  // A call of new on a constant runs the constructor, so the callee is recorded as initialize, and
  // the owner is the last part of the path, Bar.
  EXPECT_EQ(node(a, "CALL", "Foo::Bar.new").metadata,
            json({{"receiver", "Foo::Bar"}, {"method", "new"}, {"calleeOwner", "Bar"}, {"calleeName", "initialize"}}));
  EXPECT_EQ(node(a, "REFERENCE", "Foo::Bar").metadata.value("kind", ""), "constant_path");
  // Each call comes before the calls inside it, so a.b.c precedes a.b and then a. Arguments are
  // walked before the receiver, which is why y comes ahead of x. Operators, including the unary !,
  // are ordinary calls on their left or only operand.
  EXPECT_THAT(names_of_type(a, "CALL"),
              ElementsAre("Foo::Bar.new", "a.b.c", "a.b", "a", "x.+", "y", "x", "z.!", "z"));
}

TEST(RubyCallTest, AttributesAndAliases) {
  const FileAnalysis a = analyze(
      "class K\n"
      "  attr_accessor :name, \"age\", some_var\n"
      "  private\n"
      "  attr_reader :secret\n"
      "  alias_method :new_name, :old_name\n"
      "  alias_method :x\n"
      "end\n");
  // An accessor makes a reader and a writer for each symbol or string, and some_var is skipped
  // because its value is not known from the source. An alias_method with one argument makes
  // nothing.
  EXPECT_THAT(names_of_type(a, "FUNCTION"),
              ElementsAre("name", "name=", "age", "age=", "secret", "new_name"));
  EXPECT_EQ(node(a, "FUNCTION", "name=").metadata,
            json({{"kind", "attr_writer"}, {"visibility", "public"}}));
  const GraphNode& secret = node(a, "FUNCTION", "secret");
  EXPECT_EQ(secret.metadata, json({{"kind", "attr_reader"}, {"visibility", "private"}}));
  EXPECT_FALSE(secret.exported);
  const GraphNode& alias = node(a, "FUNCTION", "new_name");
  EXPECT_EQ(alias.id, id("FUNCTION", "new_name", "K"));
  EXPECT_EQ(alias.metadata,
            json({{"kind", "alias"}, {"alias_of", "old_name"}, {"visibility", "private"}}));
  // Two accessors give four methods and secret the fifth. The alias is a FUNCTION node too, but
  // gets no HAS_METHOD edge.
  EXPECT_EQ(edges(a, "HAS_METHOD").size(), 5u);
  EXPECT_FALSE(has_edge(a, id("CLASS", "K"), "HAS_METHOD", alias.id));
  EXPECT_THAT(names_of_type(a, "CALL"), IsEmpty());
}

TEST(RubyCallTest, CallLikeWritesSuperAndYield) {
  const FileAnalysis a = analyze(
      "h[:k] ||= 1\n"
      "obj.count += 1\n"
      "obj.a, b = 1, 2\n"
      "def m\n  super(a)\n  super\n  yield v\nend\n");
  // Compound writes are recorded under the name of the reader, [] or count, whereas the target in
  // a multiple assignment is recorded under its setter, a=.
  EXPECT_EQ(node(a, "CALL", "[]").metadata, json::object());
  EXPECT_EQ(node(a, "CALL", "count").metadata, json::object());
  EXPECT_EQ(node(a, "CALL", "a=").metadata, json::object());
  const auto supers = nodes_of(a, "CALL", "super");
  ASSERT_EQ(supers.size(), 2u);
  EXPECT_EQ(supers[0]->metadata, json({{"super", true}}));
  // A bare super passes on the arguments of the current method, which the forwarding flag records;
  // super(a) lists its own and lacks the flag.
  EXPECT_EQ(supers[1]->metadata, json({{"super", true}, {"forwarding", true}}));
  EXPECT_EQ(node(a, "CALL", "yield").metadata, json({{"yield", true}}));
  // Neither makes a CALLS edge; their arguments are walked.
  for (const auto& e : edges(a, "CALLS")) {
    EXPECT_NE(e.dst, supers[0]->id);
    EXPECT_NE(e.dst, node(a, "CALL", "yield").id);
  }
  EXPECT_EQ(nodes_of(a, "CALL", "v").size(), 1u);
}

TEST(RubyCallTest, ReadsOfEveryKind) {
  const FileAnalysis a = analyze("x = 1\np x, @count, @@c, $g, $&, $1, X, A::B\n");
  // Only constants and constant paths are marked unresolved when no declaration is found. The
  // instance, class and global reads have none either, yet carry just their kind.
  const std::vector<std::pair<std::string, json>> cases = {
      {"x", {{"kind", "local"}}},
      {"@count", {{"kind", "instance"}}},
      {"@@c", {{"kind", "class"}}},
      {"$g", {{"kind", "global"}}},
      {"$&", {{"kind", "back_reference"}}},
      {"$1", {{"kind", "numbered_reference"}}},
      {"X", {{"kind", "constant"}, {"resolved", false}}},
      {"A::B", {{"kind", "constant_path"}, {"resolved", false}}},
  };
  for (const auto& [name, metadata] : cases) {
    EXPECT_EQ(node(a, "REFERENCE", name).metadata, metadata) << name;
  }
  // Only the local read found its declaration.
  ASSERT_EQ(edges(a, "READS_FROM").size(), 1u);
  EXPECT_EQ(edges(a, "READS_FROM")[0].dst, id("VARIABLE", "x"));
}

TEST(RubyCallTest, MissingSyntaxBecomesAnIssue) {
  const FileAnalysis a = analyze("def m(\n  x = \nend\n");
  // Broken syntax does not fail the analysis: analyze still expects a result, and the problem
  // appears as nodes in it. How many issues the parser raises is left open, so only the first is
  // checked in detail.
  const auto issues = nodes_of(a, "ISSUE", "parse_error");
  ASSERT_FALSE(issues.empty());
  EXPECT_EQ(issues[0]->metadata,
            json({{"category", "parse_error"},
                  {"severity", "error"},
                  {"message", "Missing or malformed syntax detected by parser"}}));
}

// ---- traversal ----------------------------------------------------------------------

TEST(RubyTraversalTest, RescueChainInSourceOrder) {
  const FileAnalysis a = analyze(
      "begin\n  x0\nrescue A => e\n  x1\nrescue B\n  x2\nelse\n  x3\nensure\n  x4\nend\n");
  std::vector<std::string> order;
  // Index 0 is the file's own module node. In each rescue clause the exception class comes first,
  // then the variable, then the body.
  for (size_t i = 1; i < a.nodes.size(); ++i) order.push_back(a.nodes[i].name);
  EXPECT_THAT(order, ElementsAre("x0", "A", "e", "x1", "B", "x2", "x3", "x4"));
}

TEST(RubyTraversalTest, NamedCapturesMakeNoVariables) {
  const FileAnalysis a = analyze("/(?<x>\\d)/ =~ s\n");
  // Ruby itself would assign a local x from this match; the analysis makes no variable for it.
  EXPECT_THAT(names_of_type(a, "VARIABLE"), IsEmpty());
  ASSERT_EQ(names_of_type(a, "CALL").size(), 2u);  // =~ and its argument s
}

// Deep nesting walked on a small stack (the guard moves the walk onto new
// segments many times) gives exactly what a stack that never runs low gives.
TEST(RubyTraversalTest, DeepNestingMatchesTheWalkOnAnUnlimitedStack) {
  // Three shapes of depth: 1000 elsif branches, each nested in the one before, 10000 nested arrays
  // around one call, and 300 nested blocks with a parameter and so a scope of their own.
  std::string elsif = "if c0\n  f0\n";
  for (int i = 1; i <= 1000; ++i) elsif += fmt::format("elsif c{}\n  f{}\n", i, i);
  elsif += "end\n";
  std::string blocks;
  for (int i = 0; i < 300; ++i) blocks += fmt::format("b{} {{ |v{}|\n", i, i);
  blocks += "leaf\n";
  for (int i = 0; i < 300; ++i) blocks += "}\n";
  const std::vector<std::string> sources = {
      elsif, std::string(10000, '[') + "foo" + std::string(10000, ']') + "\n", blocks};
  for (const std::string& source : sources) {
    std::optional<FileAnalysis> small, large;
    // 256 KiB is small enough to make the guard act, while 1 GiB serves as the stack that never
    // runs low.
    run_on_new_stack(256 << 10, [&] { small = analyze(source); });
    run_on_new_stack(size_t{1} << 30, [&] { large = analyze(source); });
    ASSERT_TRUE(small && large);
    // analyze returns an empty result on failure, and two empty results would compare equal. More
    // than one node proves that the walk got past the module node.
    EXPECT_GT(small->nodes.size(), 1u);
    // Comparing inside EXPECT_TRUE keeps both huge results out of the failure message; the first
    // 40 characters of the source tell which case it was.
    EXPECT_TRUE(*small == *large) << source.substr(0, 40);
  }
}

TEST(RubyDefinitionTest, InstanceAndSingletonMethodsOfOneNameAreBothKept) {
  const FileAnalysis a = analyze(
      "class Job\n  def call; end\n  def self.call; end\n  class << self\n    def run; end\n  end\n"
      "  def run; end\nend\n");
  const auto calls = nodes_of(a, "FUNCTION", "call");
  ASSERT_EQ(calls.size(), 2u);
  // Without the << in the owner, the two methods named call would share one id and could not be
  // told apart in the graph. A def inside class << self gets the same prefix as def self.
  EXPECT_EQ(calls[0]->id, id("FUNCTION", "call", "Job"));
  EXPECT_EQ(calls[1]->id, id("FUNCTION", "call", "<<Job"));
  const auto runs = nodes_of(a, "FUNCTION", "run");
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_EQ(runs[0]->id, id("FUNCTION", "run", "<<Job"));
  EXPECT_EQ(runs[1]->id, id("FUNCTION", "run", "Job"));
}

TEST(RubyFileTest, PositionalIdsWhoseHashesCollideGetOrdinals) {
  // Many calls of one name: some of their 16-bit position hashes agree.
  std::string source;
  // A 16-bit hash has 65536 values, and 3000 calls form about 4.5 million pairs, so an even spread
  // would give roughly 69 colliding pairs. The set drops duplicates, so a single repeated id makes
  // its size fall short of 3000.
  constexpr size_t kCalls = 3000;
  for (size_t i = 0; i < kCalls; ++i) source += "tick\n";
  const FileAnalysis a = analyze(source);
  std::set<std::string> ids;
  for (const GraphNode* call : nodes_of(a, "CALL", "tick")) ids.insert(call->id);
  EXPECT_EQ(ids.size(), kCalls);
}

TEST(RubyCallTest, CallsLinkToTheMethodTheFileDecides) {
  const FileAnalysis a = analyze(
      "class Job\n"
      "  def initialize; setup; end\n"
      "  def setup; end\n"
      "  def self.create; Job.new; make; end\n"
      "  def self.make; end\n"
      "  def run; self.setup; other.setup; end\n"
      "end\n"
      "def helper; end\n"
      "helper\n"
      "\"x\".prepend(\"/\")\n"
      "module U\n  module_function\n  def esc; end\nend\n"
      "U.esc\n");
  std::vector<std::string> links;
  for (const auto& e : edges(a, "CALLS")) {
    std::string from, to;
    for (const GraphNode& n : a.nodes) {
      // The line number separates calls that could otherwise look alike. An end that matches no
      // node leaves its half of the text empty, so a dangling edge shows up in the comparison.
      if (n.id == e.src) from = n.type + " " + n.name + "@" + std::to_string(n.line);
      if (n.id == e.dst) to = n.id;
    }
    links.push_back(from + " -> " + to);
  }
  // The list is exact, so an extra edge fails too: other.setup has a receiver of unknown class and
  // must stay unlinked. A call without a receiver looks in its own kind of method, so make inside
  // create finds <<Job and setup inside initialize finds Job. Under module_function, esc keeps the
  // plain owner U, yet U.esc still reaches it.
  EXPECT_THAT(links, ::testing::UnorderedElementsAre(
                         "CALL setup@2 -> " + id("FUNCTION", "setup", "Job"),
                         "CALL Job.new@4 -> " + id("FUNCTION", "initialize", "Job"),
                         "CALL make@4 -> " + id("FUNCTION", "make", "<<Job"),
                         "CALL self.setup@6 -> " + id("FUNCTION", "setup", "Job"),
                         "CALL helper@9 -> " + id("FUNCTION", "helper"),
                         "CALL U.esc@15 -> " + id("FUNCTION", "esc", "U")));
  // A method call on a string is a call, not a mixin.
  EXPECT_THAT(names_of_type(a, "IMPORT"), IsEmpty());
  EXPECT_EQ(node(a, "CALL", "\"x\".prepend").metadata.value("method", ""), "prepend");
}

}  // namespace
}  // namespace tessary::ruby_analyzer
