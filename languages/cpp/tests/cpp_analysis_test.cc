// The C/C++ analyzer and resolver on small sources parsed by the real
// front-end: what becomes a node, which metadata the resolver needs, and
// which cross-file edges the resolver draws (and refuses to guess).
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cpp_parser/translation_unit.h"
#include "languages/cpp/cpp_analyzer.h"
#include "languages/cpp/cpp_resolver.h"
#include "languages/cpp/type_names.h"

namespace tessary::cpp_analysis {
namespace {

using nlohmann::json;
using ::testing::UnorderedElementsAre;

// A folder of source files on disk, removed with the object, so that
// #includes between them resolve.
class Project {
 public:
  Project() {
    char pattern[] = "/tmp/cpp-analysis-XXXXXX";
    dir_ = ::mkdtemp(pattern);
  }
  ~Project() { std::filesystem::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = std::filesystem::path(dir_) / name;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
    return path.string();
  }
  std::string at(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

// The analysis of `source` as the file `name` (C for ".c", else C++), read
// from `project` when one is given (the analysis still names it `name`, as
// the orchestrator's paths are relative to the project).
lang::FileAnalysis analyze(const std::string& name, const std::string& source, std::vector<std::string> args = {},
                           const Project* project = nullptr) {
  const bool c = name.ends_with(".c");
  args.push_back(c ? "-std=c11" : "-std=c++17");
  args.push_back(c ? "-xc" : "-xc++");
  const std::string parsed = project != nullptr ? project->write(name, source) : name;
  auto tree = cpp_parser::parse_to_json(source, parsed, args);
  EXPECT_TRUE(tree.ok()) << name;
  const std::string request = R"({"file":)" + json(name).dump() + R"(,"ast":)" + tree.value_or("{}") + "}";
  auto analysis = analyze_request(request);
  EXPECT_TRUE(analysis.ok()) << (analysis.ok() ? "" : analysis.error());
  return analysis.ok() ? std::move(analysis).value() : lang::FileAnalysis{};
}

const lang::Node* find(const lang::FileAnalysis& a, const std::string& type, const std::string& name) {
  for (const lang::Node& n : a.nodes) {
    if (n.type == type && n.name == name) return &n;
  }
  return nullptr;
}

// "TYPE name" of every node but the module, scopes and calls.
std::vector<std::string> declarations(const lang::FileAnalysis& a) {
  std::vector<std::string> out;
  for (const lang::Node& n : a.nodes) {
    if (n.type != "MODULE" && n.type != "SCOPE" && n.type != "CALL") out.push_back(n.type + " " + n.name);
  }
  return out;
}

TEST(CppAnalyzer, DeclarationsOfAFile) {
  const auto a = analyze("shapes.cc", R"(#include "missing.h"
#define AREA(r) ((r).w * (r).h)
namespace geo {
struct Base { virtual ~Base() = default; };
class Rect : public Base {
 public:
  Rect(double w, double h);
  double area() const;
  static int count;
 private:
  double w_, h_;
};
enum class Kind { kSquare, kOther };
using Size = unsigned long;
template <class T> T twice(T v) { return v + v; }
double Rect::area() const { return w_ * h_; }
}  // namespace geo
typedef struct { int x; } point;
struct Forward;
static const int kLimit = 3;
int counter;
)");
  EXPECT_THAT(declarations(a),
              UnorderedElementsAre("IMPORT missing.h", "MACRO AREA", "NAMESPACE geo", "CLASS Base", "METHOD ~Base",
                                   "CLASS Rect", "METHOD Rect", "METHOD area", "VARIABLE count", "RECORD_FIELD w_",
                                   "RECORD_FIELD h_", "ENUM Kind", "CONSTANT kSquare", "CONSTANT kOther",
                                   "TYPE_ALIAS Size", "FUNCTION twice", "TYPE_ALIAS point", "CLASS point",
                                   "RECORD_FIELD x", "CONSTANT kLimit", "VARIABLE counter"));
  // The declaration in the class and the definition out of line are one
  // node, at the definition.
  const lang::Node* area = find(a, "METHOD", "area");
  ASSERT_NE(area, nullptr);
  EXPECT_EQ(area->line, 16);
  EXPECT_EQ(area->metadata["className"], "geo::Rect");
  EXPECT_EQ(area->metadata["qualifiedName"], "geo::Rect::area");
  EXPECT_EQ(area->metadata["isDefinition"], true);
  EXPECT_EQ(find(a, "CLASS", "Rect")->metadata["bases"], json::array({"geo::Base"}));
  EXPECT_EQ(find(a, "FUNCTION", "twice")->metadata["template"], true);
  EXPECT_EQ(find(a, "CLASS", "point")->line, 18);
  EXPECT_FALSE(find(a, "CONSTANT", "kLimit")->exported);
  EXPECT_TRUE(find(a, "VARIABLE", "counter")->exported);
  std::vector<std::string> edges;
  for (const lang::Edge& e : a.edges) {
    if (e.type == "EXTENDS" || e.type == "HAS_METHOD" || e.type == "HAS_FIELD") edges.push_back(e.type + " " + e.dst);
  }
  EXPECT_THAT(edges, UnorderedElementsAre("EXTENDS shapes.cc->CLASS->Base[in:geo]",
                                          "HAS_METHOD shapes.cc->METHOD->~Base[in:geo::Base]",
                                          "HAS_METHOD shapes.cc->METHOD->Rect[in:geo::Rect]",
                                          "HAS_METHOD shapes.cc->METHOD->area[in:geo::Rect]",
                                          "HAS_FIELD shapes.cc->RECORD_FIELD->w_[in:geo::Rect]",
                                          "HAS_FIELD shapes.cc->RECORD_FIELD->h_[in:geo::Rect]",
                                          "HAS_FIELD shapes.cc->RECORD_FIELD->x[in:point]"));
}

// A return type written before the name is not a qualifier: only the
// references that end just before "::name" are.
TEST(CppAnalyzer, ReturnTypeIsNotAQualifier) {
  const auto a = analyze("len.c", "typedef struct Length { int n; } Length;\nstatic Length length_min(Length a) { return a; }\n");
  const lang::Node* f = find(a, "FUNCTION", "length_min");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->metadata["qualifiedName"], "length_min");
  EXPECT_EQ(f->metadata["static"], true);
}

TEST(CppAnalyzer, CallsAndTheirReceivers) {
  const auto a = analyze("calls.cc", R"(struct Tree { int size() const; Tree* left; };
int helper(int);
namespace ns { int scoped(); }
template <class T> int typed(int);
struct Walker {
  Tree tree_;
  int walk(const Tree& t, Tree* p) {
    int local = helper(t.size()) + p->size() + tree_.size() + ns::scoped() + typed<Tree>(1);
    return local + depth();
  }
  int depth();
};
)");
  std::map<std::string, json> calls;
  for (const lang::Node& n : a.nodes) {
    if (n.type == "CALL") calls[n.name] = n.metadata;
  }
  EXPECT_EQ(calls.size(), 7u);
  EXPECT_FALSE(calls["typed"].contains("qualifier"));  // a template argument is no qualifier
  EXPECT_EQ(calls["helper"]["method"], false);
  EXPECT_EQ(calls["t.size"]["receiverKind"], "local");
  EXPECT_EQ(calls["t.size"]["receiverType"], "const Tree &");
  EXPECT_EQ(calls["p->size"]["receiverType"], "Tree *");
  EXPECT_EQ(calls["tree_.size"]["receiverKind"], "field");
  EXPECT_EQ(calls["tree_.size"]["ownerClass"], "Walker");
  EXPECT_EQ(calls["ns::scoped"]["qualifier"], "ns");
  EXPECT_EQ(calls["this->depth"]["receiverKind"], "this");
  EXPECT_EQ(calls["this->depth"]["receiverType"], "Walker");
}

// An extern "C" block holds what its #includes bring in; only the file's
// own declarations become its nodes.
TEST(CppAnalyzer, ExternCBlockKeepsOnlyTheFilesOwnDeclarations) {
  const auto a = analyze("api.h", "#ifdef __cplusplus\nextern \"C\" {\n#endif\n#include <stdint.h>\n"
                                  "typedef uint16_t symbol;\nint api_call(symbol s);\n#ifdef __cplusplus\n}\n#endif\n");
  EXPECT_THAT(declarations(a), UnorderedElementsAre("IMPORT stdint.h", "TYPE_ALIAS symbol", "FUNCTION api_call"));
}

TEST(CppAnalyzer, BadRequests) {
  EXPECT_EQ(analyze_request("nope").error(), "request is not a JSON object");
  EXPECT_EQ(analyze_request(R"({"ast":{}})").error(), "request has no \"file\" text");
  EXPECT_EQ(analyze_request(R"({"file":"a.c"})").error(), "request has no \"ast\" object");
}

TEST(TypeNames, ClassOfAType) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"const ns::A<int> &", "ns::A"}, {"std::unique_ptr<B>", "B"}, {"struct C *", "C"},
      {"::D", "D"},                    {"int", "int"},              {"ns::(anonymous namespace)::F &", "ns::F"},              {"const std::optional<E> &", "E"},
  };
  for (const auto& [type, want] : cases) EXPECT_EQ(base_type_name(type), want) << type;
  EXPECT_TRUE(is_pointer_like("Tree *"));
  EXPECT_TRUE(is_pointer_like("std::shared_ptr<T>"));
  EXPECT_FALSE(is_pointer_like("const Tree &"));
}

// Nodes as the orchestrator streams them to the resolver.
std::vector<json> streamed(const std::vector<lang::FileAnalysis>& files) {
  std::vector<json> out;
  for (const lang::FileAnalysis& a : files) {
    for (const lang::Node& n : a.nodes) {
      out.push_back({{"id", n.id}, {"semanticId", n.id}, {"type", n.type}, {"name", n.name}, {"file", n.file},
                     {"line", n.line}, {"column", n.column}, {"exported", n.exported}, {"metadata", n.metadata}});
    }
  }
  return out;
}

std::vector<std::string> resolved(const std::vector<lang::FileAnalysis>& files) {
  std::vector<std::string> out;
  for (const ResolvedEdge& e : resolve(streamed(files))) out.push_back(e.type + " " + e.src + " " + e.dst);
  return out;
}

TEST(CppResolver, JoinsIncludesCallsMethodsAndBasesAcrossFiles) {
  const Project p;
  const std::vector<std::string> include = {"-I" + p.at("src")};
  const auto header = analyze("src/shape.h", R"(struct Shape { virtual double area() const; };
struct Square : Shape { double side; double area() const; };
double total(const Shape& s);
)", include, &p);
  const auto impl = analyze("src/shape.cc", R"(#include "./shape.h"
double Square::area() const { return side * side; }
double Shape::area() const { return 0; }
double total(const Shape& s) { return s.area(); }
)", include, &p);
  const auto main = analyze("app/main.cc", R"(#include "shape.h"
static double total(int, int) { return 0; }
struct Cube : Square {};
int main() { Square q; return total(q) + q.area(); }
)", include, &p);
  EXPECT_THAT(resolved({header, impl, main}),
              UnorderedElementsAre(
                  "IMPORTS_FROM src/shape.cc->IMPORT->./shape.h[h:78ea] MODULE#src/shape.h",
                  "IMPORTS_FROM app/main.cc->IMPORT->shape.h[h:78ea] MODULE#src/shape.h",
                  // A base in the same file is the analyzer's edge.
                  "EXTENDS app/main.cc->CLASS->Cube src/shape.h->CLASS->Square",
                  "HAS_METHOD src/shape.h->CLASS->Square src/shape.cc->METHOD->area[in:Square]",
                  "HAS_METHOD src/shape.h->CLASS->Shape src/shape.cc->METHOD->area[in:Shape]",
                  "CALLS src/shape.cc->CALL->s.area[in:total,h:a10c] src/shape.cc->METHOD->area[in:Shape]",
                  // The file's own total(int, int) does not take one argument.
                  "CALLS app/main.cc->CALL->total[in:main,h:ada4] src/shape.cc->FUNCTION->total",
                  "CALLS app/main.cc->CALL->q.area[in:main,h:6408] src/shape.cc->METHOD->area[in:Square]"));
}

// Which module an include reaches: by libclang's path, the module whose
// file is the longest tail of it at a folder boundary; without one, of the
// modules whose file ends with the written name at a boundary (not the
// includer itself), the one nearest the includer's folder, the first of
// equals.
TEST(CppResolver, IncludesReachTheModuleTheirPathOrNameNames) {
  const std::vector<std::string> modules = {"src/shape.h", "lib/src/shape.h", "other/shape.h",
                                            "src/ape.h",   "app/util.h",      "tools/util.h"};
  struct Case {
    std::string includer;
    std::string written;
    std::string resolved_path;  // "" when libclang found no file
    std::string want;           // the module's file, "" for none
  };
  const std::vector<Case> cases = {
      {"app/main.cc", "shape.h", "/work/lib/src/shape.h", "lib/src/shape.h"},
      {"app/main.cc", "shape.h", "/work/src/./shape.h", "src/shape.h"},
      {"app/main.cc", "shape.h", "/work/grape.h", ""},
      {"app/main.cc", "ape.h", "/work/src/ape.h", "src/ape.h"},
      {"other/x.cc", "shape.h", "", "other/shape.h"},
      {"lib/src/y.cc", "shape.h", "", "lib/src/shape.h"},
      {"src/z.cc", "src/shape.h", "", "src/shape.h"},
      {"app/main.cc", "hape.h", "", ""},
      {"app/util.h", "util.h", "", "tools/util.h"},
      {"main.cc", "shape.h", "", "src/shape.h"},
  };
  for (const Case& c : cases) {
    std::vector<json> nodes;
    for (const std::string& m : modules) nodes.push_back({{"id", "MODULE#" + m}, {"type", "MODULE"}, {"name", m}, {"file", m}});
    json meta = json::object();
    if (!c.resolved_path.empty()) meta["resolvedPath"] = c.resolved_path;
    nodes.push_back({{"id", "inc"}, {"type", "IMPORT"}, {"name", c.written}, {"file", c.includer}, {"metadata", meta}});
    std::string reached;
    for (const ResolvedEdge& e : resolve(nodes)) {
      if (e.type == "IMPORTS_FROM" && e.src == "inc") reached = e.dst;
    }
    EXPECT_EQ(reached, c.want.empty() ? "" : "MODULE#" + c.want) << c.includer << " " << c.written << " " << c.resolved_path;
  }
}

TEST(CppResolver, NoEdgeForAnAmbiguousOrHiddenDefinition) {
  const auto a = analyze("a.c", "static int hidden(void) { return 1; }\nint twin(void) { return 1; }\n");
  const auto b = analyze("b.c", "int twin(void) { return 2; }\n");
  const auto c = analyze("c.c", "int hidden(void);\nint twin(void);\nint f(void) { return hidden() + twin(); }\n");
  EXPECT_THAT(resolved({a, b, c}), UnorderedElementsAre());
}

// Calls that only the receiver's class tells apart: an operator applied to
// a local, a method of what another call returns or of a temporary,
// overloads of one arity told by their arguments' types (a local's, or the
// return type of the call that gives it), and a method whose return type's
// reference sits just before its name (not a qualifier).
TEST(CppResolver, OperatorsChainsAndOverloads) {
  const auto a = analyze("kids.cc", R"(struct Child { bool named() const { return true; } };
struct Text { int n; };
struct Kids {
  Child c;
  const Child& operator[](int i) const { return c; }
  const Child& first() const { return c; }
  Child* find(int i) { return &c; }
};
struct Other { bool named() const { return false; } };
struct Reader {
  void read(const Child& c, Kids& out) {}
  void read(const Text& t, Kids& out) {}
  void use(Kids& k, const Child& c, const Text& t) {
    k[0].named();
    k.first().named();
    read(c, k);
    read(t, k);
    k.find(1)->named();
    read(text_of(k), k);
    Kids().first();
  }
  static Text text_of(const Kids& k) { return Text{}; }
};
)");
  std::vector<std::string> calls;
  for (const std::string& e : resolved({a})) {
    if (e.starts_with("CALLS ")) calls.push_back(e.substr(e.find("CALL->") + 6));
  }
  EXPECT_THAT(calls, UnorderedElementsAre(
                         "k.operator[][in:use,h:131e] kids.cc->METHOD->operator[][in:Kids]",
                         "<call>.named[in:use,h:131e] kids.cc->METHOD->named[in:Child]",
                         "k.first[in:use,h:3b65] kids.cc->METHOD->first[in:Kids]",
                         "<call>.named[in:use,h:3b65] kids.cc->METHOD->named[in:Child]",
                         "this->read[in:use,h:4acc] kids.cc->METHOD->read[in:Reader]",
                         "this->read[in:use,h:2543] kids.cc->METHOD->read[in:Reader,n:2]",
                         "k.find[in:use,h:4d6a] kids.cc->METHOD->find[in:Kids]",
                         "<call>.named[in:use,h:4d6a] kids.cc->METHOD->named[in:Child]",
                         // The overload taking what text_of returns.
                         "text_of[in:use,h:d3e2] kids.cc->METHOD->text_of[in:Reader]",
                         "this->read[in:use,h:dbc1] kids.cc->METHOD->read[in:Reader,n:2]",
                         "<temporary>.first[in:use,h:87bd] kids.cc->METHOD->first[in:Kids]"));
}

TEST(CppResolver, RequestsAndReplies) {
  auto packed = [](const json& request) {
    const std::vector<uint8_t> bytes = json::to_msgpack(request);
    return std::string(bytes.begin(), bytes.end());
  };
  auto unpacked = [](const std::string& reply) { return json::from_msgpack(reply); };
  const auto a = analyze("a.c", "int g(void) { return 1; }\nint f(void) { return g(); }\n");
  const json ok = unpacked(handle_request(packed({{"cmd", "cpp-all"}, {"nodes", streamed({a})}})));
  EXPECT_EQ(ok["status"], "ok");
  ASSERT_EQ(ok["commands"].size(), 1u);
  EXPECT_EQ(ok["commands"][0]["type"], "emit_edge");
  EXPECT_EQ(ok["commands"][0]["edge_type"], "CALLS");
  EXPECT_EQ(json::parse(ok["commands"][0]["metadata"].get<std::string>())["resolvedVia"], "cpp-function");
  EXPECT_EQ(unpacked(handle_request(packed({{"cmd", "other"}})))["error"], "unknown command: other");
  EXPECT_EQ(unpacked(handle_request("\xc1"))["status"], "error");

  // A request of many nodes is read in pieces on several threads: the
  // call's nodes after thousands of others, "nodes" before "cmd", give the
  // same edge; a node that cannot be read in a later piece fails the
  // request; "nodes" that is not an array is no nodes.
  json many = json::array();
  for (int i = 0; i < 5000; ++i) many.push_back({{"id", "pad" + std::to_string(i)}, {"type", "VARIABLE"}, {"file", "p.c"}});
  for (const json& n : streamed({a})) many.push_back(n);
  json request = {{"nodes", many}, {"cmd", "cpp-all"}};
  EXPECT_EQ(unpacked(handle_request(packed(request)))["commands"], ok["commands"]);
  request["nodes"][4000] = "BAD!";
  std::string bad = packed(request);
  bad.replace(bad.find("\xa4" "BAD!"), 5, "\x81\x01\xc0");  // a map whose key is not a text
  EXPECT_EQ(unpacked(handle_request(bad))["error"], "request is not a MessagePack map");
  const json none = unpacked(handle_request(packed({{"cmd", "cpp-all"}, {"nodes", "x"}})));
  EXPECT_EQ(none["status"], "ok");
  EXPECT_EQ(none["commands"], json::array());
}

}  // namespace
}  // namespace tessary::cpp_analysis
