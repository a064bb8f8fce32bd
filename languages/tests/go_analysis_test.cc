// The Go analyzer over source snippets parsed as go-parser parses them, and
// the Go resolver over small projects of several files and packages: a table
// of snippets and the facts each must give, and a table of projects and the
// edges each must (and must not) give.
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "languages/common/tree_sitter_parser.h"
#include "languages/go/go_analyzer.h"
#include "languages/go/go_resolver.h"
#include "languages/tests/fact_check.h"
#include "tree_sitter_grammars.h"

namespace tessary::go {
namespace {

using lang::testing::has_fact;
using nlohmann::json;

// The path goes to analyze_tree alone, not to the parser. A parse that fails is recorded as a test
// failure with the parser's message, and an empty analysis comes back, so a table test can carry
// on with its next row. On an empty analysis has_fact refuses the facts that need a node or an
// edge but accepts the "!" ones, so for those the failure recorded here is the only sign.
lang::FileAnalysis analyze_snippet(const std::string& path, const std::string& source) {
  std::string error;
  const auto tree = lang::CompactTree::parse_tree(lang::tree_sitter_json(tree_sitter_go(), source), &error);
  EXPECT_TRUE(tree) << error;
  return tree ? analyze_tree(path, tree->root()) : lang::FileAnalysis{};
}

// One table row: a Go file and the facts, in has_fact's notation, that must hold for it. The list
// need not be complete: a node that the analyzer gives and no fact names goes unnoticed, so an
// absence that matters needs a "!" fact of its own.
struct Snippet {
  const char* source;
  std::vector<std::string> facts;
};

TEST(GoAnalyzer, SnippetsGiveTheirFacts) {
  // has_fact splits a fact at white space, so neither a name nor a value may contain a blank.
  // Lists are compared with the compact JSON dump, hence embeds=["Base","io.Reader"] without a
  // space after the comma. Several nodes may share a type and name: a fact holds if one of them
  // fits, which lets "@FUNCTION init 5" and "@FUNCTION init 6" both hold for the two init
  // functions, while a "!" fact fails as soon as one fits.
  const Snippet snippets[] = {
      // package clause, imports of every form
      {"package store\n\nimport \"fmt\"\nimport (\n\tsh \"example.com/m/shapes\"\n\t. \"strings\"\n\t_ \"embed\"\n"
       "\t\"gopkg.in/yaml.v3\"\n\t\"github.com/x/go-thing/v2\"\n)\n",
       {"MODULE a.go package=store", "IMPORT fmt kind=import packageName=fmt", "@IMPORT fmt 3",
        "IMPORT example.com/m/shapes alias=sh packageName=sh", "IMPORT strings alias=.", "IMPORT embed alias=_",
        "IMPORT gopkg.in/yaml.v3 packageName=yaml", "IMPORT github.com/x/go-thing/v2 packageName=thing",
        "EDGE CONTAINS a.go fmt"}},
      // structs with fields and embedded fields, interfaces, defined types, aliases, generics
      {"package p\ntype S struct {\n\tBase\n\t*io.Reader\n\ta, B int\n\tnext *S `json:\"n\"`\n}\n"
       "type I interface {\n\tfmt.Stringer\n\tRead(p []byte) (n int, err error)\n\tclose()\n}\n"
       "type C interface{ ~int | ~string }\ntype ID int\ntype M = map[string]int\n"
       "type List[T any] struct{ items []T }\n",
       {"+STRUCT S embeds=[\"Base\",\"io.Reader\"]", "RECORD_FIELD Base embedded=true", "RECORD_FIELD Reader type=*io.Reader",
        "RECORD_FIELD a className=S type=int", "+RECORD_FIELD B", "RECORD_FIELD next typeName=S",
        "EDGE HAS_FIELD S next", "EDGE CONTAINS S a", "@STRUCT S 2",
        "INTERFACE I embeds=[\"fmt.Stringer\"]", 
        "PROPERTY Read kind=method className=I", "EDGE HAS_PROPERTY I close", "INTERFACE C constraint=true",
        "TYPE_ALIAS ID kind=defined underlying=int", "TYPE_ALIAS M kind=alias underlying=map[string]int",
        "STRUCT List generic=true"}},
      // functions and methods: receivers, signatures, results, parameters
      {"package p\nfunc New(name string, opts ...Opt) (*Server, error) { return nil, nil }\n"
       "func (s *Server) Run(ctx context.Context) error { return nil }\nfunc (v Val) get() int { return 0 }\n"
       "func init() {}\nfunc init() {}\n",
       {"+FUNCTION New kind=function returnType=Server",
        "METHOD Run className=Server pointerReceiver=true",
        "METHOD get className=Val pointerReceiver=false", "!+METHOD get", "PARAMETER opts index=1 type=Opt",
        "PARAMETER ctx index=0", "SCOPE method kind=method", "EDGE HAS_SCOPE Run method", "@FUNCTION init 5",
        "@FUNCTION init 6", "@METHOD Run 3", "PARAMETER s kind=receiver"}},
      // type parameters are no types of the package
      {"package p\nfunc F[T Shape, U any](x T, y Circle) {\n\tx.Area()\n\ty.Area()\n}\n"
       "func (l *List[E]) Push(v E) { v.Check() }\n",
       {"CALL x.Area dynamicReceiver=true", "!CALL x.Area receiverType=T", "CALL y.Area receiverType=Circle",
        "CALL v.Check dynamicReceiver=true", "METHOD Push className=List"}},
      // calls: imports, typed receivers, fields, results, locals, built-ins
      {"package p\nimport sh \"ex.com/m/shapes\"\nfunc (s *Store) Add(x sh.Shape, c *sh.Circle) {\n"
       "\tsh.Total(nil)\n\tc.Grow(1)\n\ts.last.Name()\n\tn := &Node{}\n\tn.Walk()\n\tvar q Queue\n\tq.Push()\n"
       "\tr, err := sh.NewCircle()\n\tr.Area()\n\tf := func() {}\n\tf()\n\tlen(s.items)\n\tNew().Run()\n"
       "\tcount()\n\tDefault.Add()\n\tgo s.loop()\n\t_ = err\n}\n",
       {"CALL sh.Total qualifier=sh method=true owner=Store.Add className=Store",
        "CALL c.Grow receiverType=Circle receiverImport=sh", "CALL s.last.Name receiverType=Store receiverFields=[\"last\"]",
        "CALL n.Walk receiverType=Node", "CALL q.Push receiverType=Queue",
        "CALL r.Area receiverCall=sh.NewCircle callQualifier=sh", "CALL f local=true", "CALL len builtin=true",
        "CALL <expr>.Run receiverCall=New", "CALL count", "!CALL count local=true", "CALL Default.Add qualifier=Default",
        "CALL s.loop receiverType=Store", "EDGE CONTAINS method sh.Total", "!CALL sh.Total builtin=true",
        "CALL f dynamicReceiver=true", "!CALL c.Grow dynamicReceiver=true"}},
      // the standard library and conversions: no unresolved calls
      {"package p\nimport (\n\t\"fmt\"\n\t\"testing\"\n\tstr \"strings\"\n)\n"
       "func T(t *testing.T, v any) {\n\tfmt.Println(int(3), string(rune(4)))\n\tt.Errorf(\"x\")\n"
       "\tstr.Split(\"\", \"\").X()\n\tv.(I).M()\n\tb := []byte(\"x\")\n\t_ = b\n}\n",
       {"CALL fmt.Println builtin=true", "!CALL int", "!CALL string", "!CALL rune", "CALL t.Errorf builtin=true",
        "CALL str.Split builtin=true", "CALL <expr>.X builtin=true", "CALL <expr>.M dynamicReceiver=true"}},
      // scopes: shadowing by blocks, range and switch bindings, closures' parameters
      {"package p\nfunc F(sh Shape) {\n\tsh.Area()\n\tif x := New(); x != nil {\n\t\tx.Use()\n\t}\n"
       "\tfor _, it := range items {\n\t\tit.Do()\n\t}\n\tswitch v := sh.(type) {\n\tcase T:\n\t\tv.Go()\n\t}\n"
       "\tif c, ok := sh.(*Circle); ok {\n\t\tc.Radius()\n\t}\n\ts2 := sh.(Square)\n\ts2.Side()\n"
       "\tgo func(w *Worker) { w.Work() }(nil)\n\t{\n\t\tsh := Circle{}\n\t\tsh.Grow()\n\t}\n\tsh.Name()\n}\n",
       {"CALL sh.Area receiverType=Shape", "CALL x.Use receiverCall=New", "CALL it.Do local=true",
        "CALL v.Go local=true", "CALL w.Work receiverType=Worker", "CALL sh.Grow receiverType=Circle",
        "CALL sh.Name receiverType=Shape", "CALL c.Radius receiverType=Circle", "CALL s2.Side receiverType=Square"}},
      // package-level values, method values, initialisers
      {"package p\nvar (\n\tDefault = &Server{}\n\tcount int\n)\nconst Max, min = 10, 1\n"
       "var handler = http.HandlerFunc(serve)\nfunc F(s *Server) {\n\tregister(s.Handle)\n\tcb := s.Close\n\t_ = cb\n}\n",
       {"+VARIABLE Default typeName=Server kind=var", "VARIABLE count type=int", "!+VARIABLE count",
        "+CONSTANT Max kind=const", "CONSTANT min", "CALL http.HandlerFunc qualifier=http",
        "PROPERTY_ACCESS s.Handle receiverType=Server base=s", "PROPERTY_ACCESS s.Close receiverType=Server",
        "EDGE CONTAINS a.go http.HandlerFunc"}},
      // a method declared before its type in the same file, and a type declared in a function
      {"package p\nfunc (t *T) M() {}\ntype T struct{}\nfunc F() {\n\ttype local struct{}\n}\n",
       {"EDGE HAS_METHOD T M", "STRUCT local local=true", "!+STRUCT local"}},
  };
  for (const Snippet& s : snippets) {
    const lang::FileAnalysis a = analyze_snippet("a.go", s.source);
    // EXPECT rather than ASSERT lets the remaining facts and rows run after a failure. has_fact's
    // own message names the fact and, where a node of that name exists, the metadata of the first
    // one; the source is added to tell which row it came from.
    for (const std::string& fact : s.facts) EXPECT_TRUE(has_fact(a, fact)) << s.source;
  }
}

// Signatures are compared to decide interface implementation: parameter
// names dropped, one result unparenthesized, variadics and named results kept.
TEST(GoAnalyzer, SignaturesAreNormalized) {
  // Run is declared twice, as a method of Server and as a member of I, and spelled differently
  // each time: the parameter is ctx in one and c in the other, and the result is named in one and
  // bare in the other. Both must come out as the same text, or comparing signatures would miss the
  // implementation.
  const lang::FileAnalysis a = analyze_snippet(
      "a.go",
      "package p\nfunc New(name string, opts ...Opt) (*Server, error) { return nil, nil }\n"
      "func (s *Server) Run(ctx context.Context) (err error) { return nil }\nfunc (s Server) Do(a, b int, m map[K][]V) {}\n"
      "type I interface {\n\tRun(c context.Context) error\n\tRead(p []byte) (n int, err error)\n\tf(func(int) bool, chan<- T)\n}\n");
  // Takes the first node of that type and name; the type is needed because Run exists as METHOD
  // and as PROPERTY. The two fallbacks tell failures apart: "?" means the node is there without a
  // signature, "none" means there is no such node. The last return spells out std::string because
  // all returns of a lambda without a declared type must agree, and value() with a literal default
  // returns std::string.
  auto signature = [&](const std::string& type, const std::string& name) {
    for (const lang::Node& n : a.nodes) {
      if (n.type == type && n.name == name) return n.metadata.value("signature", "?");
    }
    return std::string("none");
  };
  // The names name and opts go, the dots of the variadic stay, and no blank follows a comma. Two
  // results keep their parentheses.
  EXPECT_EQ(signature("FUNCTION", "New"), "(string,...Opt) (*Server,error)");
  // The source has (err error): a single result loses both its name and its parentheses.
  EXPECT_EQ(signature("METHOD", "Run"), "(context.Context) error");
  // "a, b int" writes the type once but declares two parameters, so int has to appear twice;
  // otherwise it would differ from the same method written as "a int, b int".
  EXPECT_EQ(signature("METHOD", "Do"), "(int,int,map[K][]V)");
  EXPECT_EQ(signature("PROPERTY", "Run"), "(context.Context) error");
  EXPECT_EQ(signature("PROPERTY", "Read"), "([]byte) (int,error)");
  EXPECT_EQ(signature("PROPERTY", "f"), "(func(int) bool,<-chan T)");
  // The interface node also holds its methods as a map from name to signature, in the same
  // normalized text as the PROPERTY nodes, so an interface can be compared without collecting its
  // members first.
  for (const lang::Node& n : a.nodes) {
    if (n.type == "INTERFACE") {
      EXPECT_EQ(n.metadata["methods"]["Read"], "([]byte) (int,error)");
    }
  }
}

// Passing here means first of all returning: a walk that used a stack frame for each level of the
// tree could run out of stack on the first two sources. The facts then check that the nodes at the
// top and inside the nesting were still recorded.
TEST(GoAnalyzer, DeepNestingAndBrokenSourcePass) {
  std::string deep = "package p\nvar x = ";
  // Builds f(f(...f(1)...)) with 5000 calls, each the argument of the one around it. The loop
  // below must add exactly as many closing parentheses, or the source would test error recovery
  // instead of depth.
  for (int i = 0; i < 5000; ++i) deep += "f(";
  deep += "1";
  for (int i = 0; i < 5000; ++i) deep += ")";
  deep += "\n";
  const lang::FileAnalysis a = analyze_snippet("deep.go", deep);
  EXPECT_TRUE(has_fact(a, "VARIABLE x"));
  EXPECT_TRUE(has_fact(a, "CALL f"));

  // A long chain of calls on call results (builder code).
  std::string chain = "package p\nfunc F() {\n\tNew()";
  // Each .With() takes the whole expression before it as its receiver, so this tree grows deep on
  // the receiver side, where the nested f calls grow deep through their arguments.
  for (int i = 0; i < 1000; ++i) chain += ".With()";
  chain += "\n}\n";
  const lang::FileAnalysis chained = analyze_snippet("chain.go", chain);
  // A call whose receiver is itself a call is named with <expr> in place of the receiver. The fact
  // needs one fitting node, and the innermost With, called directly on New(), is the one that fits
  // by its source.
  EXPECT_TRUE(has_fact(chained, "CALL <expr>.With receiverCall=New"));

  // The parameter list of F and the struct T are both left open. The tree-sitter parser still
  // returns a tree for such text, so the check inside analyze_snippet holds as well, and the
  // module node must come first as it does for sound source.
  const lang::FileAnalysis broken = analyze_snippet("b.go", "package p\nfunc F( {\n\tg()\n}\ntype T struct {\n");
  EXPECT_EQ(broken.nodes.front().type, "MODULE");
}

TEST(GoAnalyzer, RequestsAreChecked) {
  // Three refusals, each for another reason: JSON that is not an object, a request without a file,
  // and a tree whose root is "program", which the Java analyzer takes, where Go needs
  // "source_file".
  EXPECT_FALSE(analyze_request("[1]").ok());
  EXPECT_FALSE(analyze_request(R"({"ast": {"t": "source_file"}})").ok());
  EXPECT_FALSE(analyze_request(R"({"file": "a.go", "ast": {"t": "program"}})").ok());
  const auto ok = analyze_request(R"({"file": "a.go", "ast": {"t": "source_file", "s": [1,0,1,0]}})");
  // ASSERT, because the next line reads value(), which must not be reached when the request was
  // refused.
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value().module_id, "MODULE#a.go");
}

// ---- the resolver ----

json nodes_of(const std::vector<std::pair<std::string, std::string>>& files) {
  // Puts the nodes of all the files into one array, since the resolver works on a whole project at
  // once. The edges the analyzer found are left behind: whatever the resolver links, it has to
  // work out from the nodes and their metadata.
  json nodes = json::array();
  for (const auto& [path, source] : files) {
    // The loop runs over a member of the temporary that analyze_snippet returns. Binding to that
    // member keeps the whole temporary alive until the loop ends; going through a function that
    // returns a reference into it would not, under the rules before C++23.
    for (const lang::Node& n : analyze_snippet(path, source).nodes) {
      nodes.push_back(lang::testing::request_node(n));
    }
  }
  return nodes;
}

// "TYPE src-id-part dst-id-part": an edge of that type whose ids contain the texts.
std::set<std::string> edge_texts(const std::vector<ResolvedEdge>& edges) {
  // The text form joins type, source id and target id with single blanks, which has_edge relies on
  // to take them apart. The set drops duplicates, and fields such as pointer are not carried over,
  // so a test that needs them has to read the ResolvedEdge itself.
  std::set<std::string> out;
  for (const ResolvedEdge& e : edges) out.insert(e.type + " " + e.src + " " + e.dst);
  return out;
}

// The type must be equal, while src and dst may be any part of the ids. An empty dst is found in
// every id, so {"CALLS", "CALL->sh.Missing", "", false} says that this call has no edge at all.
bool has_edge(const std::set<std::string>& edges, const std::string& type, const std::string& src,
              const std::string& dst) {
  for (const std::string& e : edges) {
    // For "CALLS A B" the blanks are at a = 5 and b = 7: the type is the first 5 characters, the
    // source the b - a - 1 = 1 character from 6, the target the rest from 8. Splitting at the
    // first two blanks means a source id must not contain one, while a target id may.
    const size_t a = e.find(' ');
    const size_t b = e.find(' ', a + 1);
    if (e.substr(0, a) == type && e.substr(a + 1, b - a - 1).find(src) != std::string::npos &&
        e.substr(b + 1).find(dst) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Shared by all the resolver tests below, so a change here can move the outcome of each. Circle
// and Square declare Area themselves and get Name from the embedded Named, so whether they
// implement Shape depends on promoted methods. Half has an Area that returns int, and no Name.
// Circle's methods are spread over two files, and Ref is another name for Circle, through which
// r.Grow has to be found.
const std::vector<std::pair<std::string, std::string>> kProject = {
    {"shapes/shape.go",
     "package shapes\ntype Shape interface {\n\tArea() float64\n\tName() string\n}\n"
     "type Named struct{ Label string }\nfunc (n Named) Name() string { return n.Label }\n"
     "type Circle struct {\n\tNamed\n\tR float64\n}\nfunc (c *Circle) Area() float64 { return c.R }\n"
     "type Square struct {\n\tNamed\n}\nfunc (s Square) Area() float64 { return 1 }\n"
     "type Half struct{}\nfunc (h Half) Area() int { return 1 }\n"
     "type Ref = Circle\nfunc NewCircle() *Circle { return &Circle{} }\n"},
    {"shapes/more.go", "package shapes\nfunc (c *Circle) Grow() {}\nfunc Total(s []Shape) float64 { return helper() }\n"
                       "func helper() float64 { return 0 }\n"},
    {"shapes/shape_test.go", "package shapes_test\nimport \"example.com/m/shapes\"\nfunc TestX() { shapes.Total(nil) }\n"},
    {"store/store.go",
     "package store\nimport (\n\t\"fmt\"\n\tsh \"example.com/m/shapes\"\n)\n"
     "type Store struct {\n\tlast *sh.Circle\n\tsh.Named\n}\nvar Default = &Store{}\n"
     "func (s *Store) Add(x sh.Shape) {}\n"
     "func (s *Store) Use(r *sh.Ref) {\n\tc := sh.NewCircle()\n\tc.Grow()\n\ts.last.Area()\n\ts.Name()\n"
     "\tsh.NewCircle().Grow()\n\tr.Grow()\n\tDefault.Add(nil)\n\tfmt.Println()\n\tx.Area()\n\tcb := s.Add\n\t_ = cb\n"
     "\tsh.Total(nil)\n\tsh.Missing()\n}\n"},
    {"cmd/main.go", "package main\nimport \"example.com/m/store\"\nfunc main() { store.Default.Add(nil) }\n"},
    // The same function for another build target.
    {"shapes/more_windows.go", "//go:build windows\n\npackage shapes\nfunc helper() float64 { return 1 }\n"},
    // Signatures naming types: written unqualified in the interface's package, qualified in the implementer's.
    {"shapes/visit.go", "package shapes\ntype Visitor interface{ Visit(c *Circle) Shape }\n"},
    {"store/visit.go",
     "package store\nimport sh \"example.com/m/shapes\"\ntype V struct{}\nfunc (V) Visit(c *sh.Circle) sh.Shape { return nil }\n"
     "type W struct{}\nfunc (W) Visit(c *Circle) sh.Shape { return nil }\ntype Circle struct{}\n"},
};

TEST(GoResolver, ImportsCallsAndTypesAcrossPackages) {
  // With the module path example.com/m, the import example.com/m/shapes stands for the project
  // folder shapes.
  const std::set<std::string> edges = edge_texts(resolve_project(nodes_of(kProject), "example.com/m"));
  // src and dst are parts of ids, so a row can pin a file by its path, a kind of node by
  // "->METHOD->" or an owner by "[in:Circle]". A row with present = false holds when nothing
  // matches, so its texts must follow the id format just as closely as those of the other rows.
  struct Want {
    const char* type;
    const char* src;
    const char* dst;
    bool present;
  };
  // The two HAS_METHOD rows divide the work: the analyzer already links a method to a type in its
  // own file, so the resolver adds that edge for Grow in more.go but not for Area, which is beside
  // Circle in shape.go. V and W differ in the parameter alone: *sh.Circle is the Circle that
  // Visitor means, while W's plain *Circle is the one declared in package store.
  const Want wants[] = {
      // imports reach every non-test file of the package's folder
      {"IMPORTS_FROM", "store/store.go->IMPORT->example.com/m/shapes", "MODULE#shapes/shape.go", true},
      {"IMPORTS_FROM", "store/store.go->IMPORT->example.com/m/shapes", "MODULE#shapes/more.go", true},
      {"IMPORTS_FROM", "store/store.go->IMPORT->example.com/m/shapes", "MODULE#shapes/shape_test.go", false},
      {"IMPORTS_FROM", "cmd/main.go->IMPORT->example.com/m/store", "MODULE#store/store.go", true},
      {"IMPORTS_FROM", "store/store.go->IMPORT->fmt", "MODULE#", false},
      // calls through imports, the package, typed receivers, fields, results, aliases, promotion
      {"CALLS", "CALL->sh.NewCircle", "shapes/shape.go->FUNCTION->NewCircle", true},
      {"CALLS", "CALL->c.Grow", "shapes/more.go->METHOD->Grow", true},
      {"CALLS", "CALL->s.last.Area", "shapes/shape.go->METHOD->Area[in:Circle]", true},
      {"CALLS", "CALL->s.Name", "shapes/shape.go->METHOD->Name[in:Named]", true},
      {"CALLS", "CALL-><expr>.Grow", "shapes/more.go->METHOD->Grow", true},
      {"CALLS", "CALL->r.Grow", "shapes/more.go->METHOD->Grow", true},
      {"CALLS", "store/store.go->CALL->Default.Add", "store/store.go->METHOD->Add", true},
      {"CALLS", "cmd/main.go->CALL->store.Default.Add", "store/store.go->METHOD->Add", true},
      {"CALLS", "CALL->helper", "shapes/more.go->FUNCTION->helper", true},
      {"CALLS", "CALL->helper", "shapes/more_windows.go->FUNCTION->helper", false},
      {"CALLS", "shape_test.go->CALL->shapes.Total", "shapes/more.go->FUNCTION->Total", true},
      {"CALLS", "CALL->x.Area", "METHOD", false},  // through an interface: no one target
      {"CALLS", "CALL->sh.Missing", "", false},
      {"READS_FROM", "PROPERTY_ACCESS->s.Add", "store/store.go->METHOD->Add", true},
      // embedding, implicit implementation (names and signatures), methods of other files
      {"EXTENDS", "shapes/shape.go->STRUCT->Circle", "shapes/shape.go->STRUCT->Named", true},
      {"EXTENDS", "store/store.go->STRUCT->Store", "shapes/shape.go->STRUCT->Named", true},
      {"IMPLEMENTS", "STRUCT->Circle", "INTERFACE->Shape", true},
      {"IMPLEMENTS", "STRUCT->Square", "INTERFACE->Shape", true},
      {"IMPLEMENTS", "STRUCT->Half", "INTERFACE->Shape", false},
      {"IMPLEMENTS", "STRUCT->Named", "INTERFACE->Shape", false},
      {"IMPLEMENTS", "TYPE_ALIAS->Ref", "INTERFACE->Shape", false},
      {"IMPLEMENTS", "store/visit.go->STRUCT->V", "INTERFACE->Visitor", true},
      {"IMPLEMENTS", "store/visit.go->STRUCT->W", "INTERFACE->Visitor", false},  // its own Circle
      {"HAS_METHOD", "shapes/shape.go->STRUCT->Circle", "shapes/more.go->METHOD->Grow", true},
      {"HAS_METHOD", "shapes/shape.go->STRUCT->Circle", "shapes/shape.go->METHOD->Area", false},
  };
  for (const Want& w : wants) {
    EXPECT_EQ(has_edge(edges, w.type, w.src, w.dst), w.present) << w.type << " " << w.src << " -> " << w.dst;
  }
  // Only *Circle implements Shape (Area has a pointer receiver); Square does as a value.
  for (const ResolvedEdge& e : resolve_project(nodes_of(kProject), "example.com/m")) {
    // Resolves once more, as edge_texts does not keep the pointer flag. The loop looks just at
    // edges that exist; that Circle and Square have theirs is checked by the table above.
    if (e.type != "IMPLEMENTS") continue;
    if (e.src.find("Circle") != std::string::npos) {
      EXPECT_TRUE(e.pointer);
    }
    // In Go the methods of a value type are those with value receivers. Square's Area and the Name
    // promoted from Named both have one, so no pointer is needed.
    if (e.src.find("Square") != std::string::npos) {
      EXPECT_FALSE(e.pointer);
    }
  }
}

TEST(GoResolver, ImportPathsWithoutAModulePath) {
  // No go.mod: a path resolves to the longest project folder it ends with.
  const std::set<std::string> edges = edge_texts(resolve_project(nodes_of(kProject), ""));
  EXPECT_TRUE(has_edge(edges, "IMPORTS_FROM", "store/store.go->IMPORT->example.com/m/shapes", "MODULE#shapes/more.go"));
  // The call depends on the import: sh is first traced to the shapes folder and NewCircle is then
  // looked up there. That is why the same call is lost below, where the import leads out of the
  // project.
  EXPECT_TRUE(has_edge(edges, "CALLS", "CALL->sh.NewCircle", "FUNCTION->NewCircle"));
  // With a module path, a path outside it is another module's package, whatever folder it ends with.
  const std::set<std::string> other = edge_texts(resolve_project(nodes_of(kProject), "example.com/other"));
  EXPECT_FALSE(has_edge(other, "IMPORTS_FROM", "cmd/main.go->IMPORT->example.com/m/store", "MODULE#"));
  EXPECT_FALSE(has_edge(other, "CALLS", "CALL->sh.NewCircle", "FUNCTION->NewCircle"));
}

TEST(GoResolver, RequestReplies) {
  // Not a request map: an error reply; another command: no commands.
  const std::string bad = handle_resolve_request("\x01");
  // The byte 1 is valid MessagePack, the integer 1, but no map. A reply without a status would
  // give "" here and pass too; what is ruled out is "ok".
  EXPECT_NE(json::from_msgpack(bad, true, false).value("status", ""), "ok");
  // The module path travels as the name of an entry in workspace_packages. json::array keeps the
  // outer list an array, while the inner list of key and value pairs becomes an object.
  const json request = {{"cmd", "go-all"},
                        {"nodes", nodes_of(kProject)},
                        {"workspace_packages", json::array({{{"name", "example.com/m"}, {"entry_point", ""},
                                                             {"package_dir", "/p"}}})}};
  // Pointer and length come from two encodings of the same request. They agree because equal json
  // values encode to equal bytes, and both temporaries live until the end of the full expression,
  // after the string has copied the bytes. The length must be given, since MessagePack may contain
  // zero bytes.
  const json reply = json::from_msgpack(handle_resolve_request(std::string(
      reinterpret_cast<const char*>(json::to_msgpack(request).data()), json::to_msgpack(request).size())));
  EXPECT_EQ(reply["status"], "ok");
  bool import_edge = false;
  for (const json& c : reply["commands"]) {
    if (c["edge_type"] == "IMPORTS_FROM") import_edge = true;
    // The metadata of a command is a string holding serialized text, not a nested map; get would
    // throw on a map.
    EXPECT_NE(c["metadata"].get<std::string>().find("go-resolution"), std::string::npos);
  }
  // Without this the loop above would also pass on an empty list of commands.
  EXPECT_TRUE(import_edge);
  // The nodes stay the same as in the request that gave edges, so the empty list can come from the
  // command name alone.
  json other = request;
  other["cmd"] = "java-all";
  const auto bytes = json::to_msgpack(other);
  const json none = json::from_msgpack(handle_resolve_request(std::string(bytes.begin(), bytes.end())));
  EXPECT_TRUE(none["commands"].empty());
}

}  // namespace
}  // namespace tessary::go
