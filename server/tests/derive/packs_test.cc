// The built-in rule packs: "@stdlib/" resolution, and every pack through the
// compile path (parse, bind, stratify, plan, materialize checks), with each
// pack's strata and rule hashes compared against packs_expected.txt.
//
// The expectation catches any change of a pack's rules: a rule hash is what
// the derived facts' "_source" names, so a changed hash means earlier
// results of that rule are no longer recognized as its own. After a
// deliberate change, run with QUOR_UPDATE_PACKS_EXPECTED=1 to rewrite it.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "derive/exec.h"
#include "derive/materialize_spec.h"
#include "derive/packs.h"
#include "derive/parser_ext.h"
#include "derive/rule_hash.h"

namespace quor::derive {
namespace {

std::string pack_text(std::string_view name) {
  for (const StdlibPack& p : stdlib_packs()) {
    if (p.name == name) return std::string(p.text);
  }
  ADD_FAILURE() << "no pack " << name;
  return {};
}

TEST(StdlibPacksTest, ReferencesResolveToPackTextsOrStayPrograms) {
  const std::string depends = pack_text("depends");
  ASSERT_FALSE(depends.empty());
  struct Case {
    std::string text;
    std::string expect;  // the text returned
  };
  const Case cases[] = {
      {"@stdlib/depends", depends},
      {" \n\t@stdlib/depends \n", depends},
      {"", depends},
      {"   \n ", depends},
      {"\u00a0@stdlib/axum_routes\u2003", pack_text("axum_routes")},
      {"@stdlib/js_runtime_globals_edges", pack_text("js_runtime_globals_edges")},
      {"@stdlibdepends", "@stdlibdepends"},
      {" @stdlib", " @stdlib"},
      {"p(X) :- node(X, \"F\").", "p(X) :- node(X, \"F\")."},
      {"  p(X) :- q(X). % @stdlib/depends", "  p(X) :- q(X). % @stdlib/depends"},
  };
  for (const Case& c : cases) {
    auto r = stdlib_pack_text(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(r.value(), c.expect) << c.text;
  }
}

TEST(StdlibPacksTest, UnknownPackNamesEveryPackInTableOrder) {
  std::string known;
  for (const StdlibPack& p : stdlib_packs()) known += (known.empty() ? "" : ", ") + std::string("@stdlib/") + std::string(p.name);
  EXPECT_TRUE(known.starts_with("@stdlib/js_local_refs, @stdlib/js_same_file_calls, ")) << known;
  EXPECT_TRUE(known.ends_with(", @stdlib/shape_verifier, @stdlib/axum_routes")) << known;
  for (const char* name : {"Depends", "", "depends x", "depends\n% note"}) {
    auto r = stdlib_pack_text(std::string("@stdlib/") + name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), "derive engine pack resolution error [E-MAT-007]: unknown stdlib pack \"@stdlib/" +
                             std::string(name) + "\"; known packs: " + known);
  }
}

// The runtime-global catalogue both packs carry: one effects row per global,
// the global as a key of itself, and the package- and namespace-qualified
// keys beside; the examples of its documentation among them.
TEST(StdlibPacksTest, RuntimeGlobalCatalogueIsCompleteAndAlikeInBothPacks) {
  auto count = [](const std::string& text, std::string_view what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  auto catalogue = [](const std::string& text) {
    const size_t from = text.find("rtg_eff(");
    const size_t to = text.rfind("rtg_key(");
    return from == std::string::npos || to == std::string::npos ? std::string() : text.substr(from, to - from);
  };
  const std::string nodes = pack_text("js_runtime_globals_nodes"), edges = pack_text("js_runtime_globals_edges");
  for (const std::string* text : {&nodes, &edges}) {
    EXPECT_EQ(count(*text, "\nrtg_eff(\""), 2628u);
    EXPECT_EQ(count(*text, "\nrtg_key(\""), 5722u);
    for (const char* row : {"rtg_key(\"fs.readFileSync\", \"readFileSync\").", "rtg_key(\"console.log\", \"log\").",
                            "rtg_key(\"JSON.parse\", \"JSON.parse\").", "rtg_eff(\"JSON.parse\", \"THROW\").",
                            "rtg_eff(\"setTimeout\", \"ASYNC,NONDETERMINISTIC\").",
                            "rtg_eff(\"Math.random\", \"NONDETERMINISTIC\").",
                            "rtg_eff(\"Array.prototype.push\", \"MUTATION\")."}) {
      EXPECT_NE(text->find(std::string("\n") + row + "\n"), std::string::npos) << row;
    }
  }
  EXPECT_FALSE(catalogue(nodes).empty());
  EXPECT_EQ(catalogue(nodes), catalogue(edges));
}

TEST(StdlibPacksTest, TableHoldsTwentyTwoDistinctPacks) {
  std::map<std::string_view, int> seen;
  for (const StdlibPack& p : stdlib_packs()) ++seen[p.name];
  EXPECT_EQ(stdlib_packs().size(), 22u);
  EXPECT_EQ(seen.size(), 22u);
}

// Facts are summarized per predicate by their count and the exclusive-or of
// their hashes (the catalogue packs hold thousands: any changed, added or
// removed fact changes the sum); rules are listed one by one.
std::string describe_pack(const StdlibPack& pack, const Program& program, const std::vector<MaterializeSpec>& edges,
                          const std::vector<MaterializeSpec>& nodes) {
  std::ostringstream out;
  out << "== " << pack.name << "\n";
  for (const Stratum& s : program.strata()) {
    out << "stratum " << s.index << ":";
    for (const std::string& p : s.predicates) out << " " << p;
    out << "\n";
  }
  std::map<std::string, std::pair<size_t, std::string>> facts;
  for (const datalog::Rule& r : program.rules()) {
    const std::string hash = rule_source_hash(r);
    if (r.body.empty()) {
      auto& [count, digest] = facts[r.head.predicate];
      ++count;
      if (digest.empty()) digest.assign(hash.size(), '0');
      for (size_t i = 0; i < hash.size(); ++i) {
        const int x = std::stoi(std::string(1, digest[i]), nullptr, 16) ^ std::stoi(std::string(1, hash[i]), nullptr, 16);
        digest[i] = "0123456789abcdef"[x];
      }
      continue;
    }
    out << "rule " << r.head.predicate << " " << hash << "\n";
  }
  for (const auto& [pred, f] : facts) out << "facts " << pred << " " << f.first << " xor " << f.second << "\n";
  for (const MaterializeSpec& s : edges) {
    out << "edge " << s.predicate << " " << s.type << (s.additive ? " additive" : " exclusive");
    for (const std::string& m : s.meta) out << " " << m;
    out << "\n";
  }
  for (const MaterializeSpec& s : nodes) {
    out << "node " << s.predicate << " " << s.type << (s.additive ? " additive" : " exclusive");
    for (const std::string& m : s.meta) out << " " << m;
    out << "\n";
  }
  return out.str();
}

TEST(StdlibPacksTest, EveryPackCompilesToItsExpectedStrataAndRules) {
  std::string actual;
  for (const StdlibPack& pack : stdlib_packs()) {
    auto parsed = parser_ext::parse_program(pack.text);
    ASSERT_TRUE(parsed.ok()) << pack.name << ": " << parsed.error().display();
    auto edges = check_materialize_edge(parsed->rules);
    ASSERT_TRUE(edges.ok()) << pack.name << ": " << edges.error().display();
    auto nodes = check_materialize_node(parsed->rules);
    ASSERT_TRUE(nodes.ok()) << pack.name << ": " << nodes.error().display();
    EXPECT_FALSE(edges->empty() && nodes->empty()) << pack.name << " materializes nothing";
    // Materialization plans without the interactive estimate limit; the
    // interactive paths (simDatalog, explain) plan with it over a real store.
    PlanOptions options;
    options.enforce_estimate_limit = false;
    auto program = exec::compile_program(parsed.value(), PlanStats{}, options);
    ASSERT_TRUE(program.ok()) << pack.name << ": " << program.error().display();
    actual += describe_pack(pack, *program.value(), edges.value(), nodes.value());
  }
  const std::string path = QUOR_PACKS_EXPECTED;
  if (const char* update = std::getenv("QUOR_UPDATE_PACKS_EXPECTED"); update && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << actual;
    GTEST_SKIP() << "rewrote " << path;
  }
  std::ifstream in(path, std::ios::binary);
  ASSERT_TRUE(in) << path;
  std::stringstream expected;
  expected << in.rdbuf();
  EXPECT_EQ(actual, expected.str());
}

// The build-time generator refuses catalogues and pack files that would
// give a wrong table, naming the file and line.
TEST(PackEmbedTest, RefusesFaultyInputs) {
  namespace fs = std::filesystem;
  // A directory of its own: the release and sanitizer trees' tests may run
  // at once, and one's clean-up must not remove the other's files.
  std::string pattern = (fs::path(::testing::TempDir()) / "pack_embed_test_XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path dir = pattern;
  auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir / name, std::ios::binary) << text;
    return (dir / name).string();
  };
  const std::string pack1 = write("01_one.dl", "p(1).\n% runtime-global catalogue\n");
  const std::string pack2 = write("02_two.dl", "q(1).\n");
  const std::string pack3 = write("03_three.dl", "r(1).\n");
  struct Case {
    std::string catalogue;
    std::vector<std::string> packs;
    std::string message;  // empty: accepted
  };
  const Case cases[] = {
      {"# note\nlog\tIO,IO:CONSOLE:WRITE\tconsole.log\nJSON.parse\tTHROW\n", {pack1, pack2}, ""},
      {"log\tIO\tconsole.log\ninfo\tIO\tconsole.log\n", {pack1}, "cat.tsv:2: key \"console.log\" already belongs to \"log\""},
      {"log\tIO\nlog\tPURE\n", {pack1}, "cat.tsv:2: key \"log\" already belongs to \"log\""},
      {"log\tIO,LOUD\n", {pack1}, "cat.tsv:1: unknown effect \"LOUD\""},
      {"log\t\n", {pack1}, "cat.tsv:1: unknown effect \"\""},
      {"lo\"g\tIO\n", {pack1}, "cat.tsv:1: bad global name"},
      {"log IO\n", {pack1}, "cat.tsv:1: expected global, effects and optional keys"},
      {"# only a note\n", {pack1}, "cat.tsv: holds no globals"},
      {"log\tIO\n", {pack1, pack3}, "packs: places do not run 1..2"},
  };
  for (const Case& c : cases) {
    const std::string catalogue = write("cat.tsv", c.catalogue);
    std::string command = std::string(QUOR_PACK_EMBED) + " " + (dir / "out.cc").string() + " " + catalogue;
    for (const std::string& p : c.packs) command += " " + p;
    command += " 2>" + (dir / "err.txt").string();
    const int status = std::system(command.c_str());
    std::ifstream err(dir / "err.txt");
    const std::string message((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    if (c.message.empty()) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.catalogue << message;
      std::ifstream out(dir / "out.cc");
      const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
      EXPECT_NE(text.find("rtg_key(\"console.log\", \"log\").\n"), std::string::npos) << text;
      EXPECT_NE(text.find("rtg_eff(\"JSON.parse\", \"THROW\").\n"), std::string::npos) << text;
      EXPECT_NE(text.find("{\"two\", R\"PACK(q(1).\n)PACK\"}"), std::string::npos) << text;
    } else {
      EXPECT_NE(WEXITSTATUS(status), 0) << c.catalogue;
      EXPECT_NE(message.find(c.message), std::string::npos) << c.catalogue << ": " << message;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quor::derive
