// Ruby import resolution over MODULE and IMPORT nodes as the graph holds them.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ruby_resolver/ruby_resolver.h"

namespace tessary::ruby_resolver {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

quor::WireNode module(const std::string& id, const std::string& file, std::optional<std::string> name = std::nullopt) {
  quor::WireNode n;
  n.id = id;
  n.node_type = "MODULE";
  n.file = file;
  n.name = name ? std::move(name) : std::optional<std::string>(file);
  return n;
}

quor::WireNode import(const std::string& id, const std::string& file, std::optional<std::string> metadata) {
  quor::WireNode n;
  n.id = id;
  n.node_type = "IMPORT";
  n.file = file;
  n.metadata = std::move(metadata);
  return n;
}

std::vector<std::string> edges_text(const std::vector<quor::WireEdge>& edges) {
  std::vector<std::string> out;
  for (const quor::WireEdge& e : edges) out.push_back(e.src + " -> " + e.dst + " " + e.metadata.value_or("-"));
  return out;
}

TEST(RubyResolver, NormalizePath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/./b", "a/b"}, {"a/b/../c", "a/c"}, {"../x", "x"}, {"/abs/x", "/abs/x"}, {"a//b", "a//b"}, {"./util.rb", "util.rb"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(RubyResolver, RequireRelativeFromTheImportingFilesFolder) {
  const std::vector<quor::WireNode> modules = {module("m-helper", "app/lib/helper.rb"), module("m-util", "util.rb")};
  const std::vector<quor::WireNode> imports = {
      import("i1", "app/models/user.rb", R"({"kind":"require_relative","source":"../lib/helper"})"),
      import("i2", "main.rb", R"({"kind":"require_relative","source":"./util.rb"})"),
      import("i3", "main.rb", R"({"kind":"require_relative","source":"missing"})"),
  };
  EXPECT_THAT(edges_text(resolve_imports(modules, imports)),
              ElementsAre(R"(i1 -> m-helper {"resolvedVia":"require_relative"})",
                          R"(i2 -> m-util {"resolvedVia":"require_relative"})"));
}

TEST(RubyResolver, RequireBySuffixFirstModuleWins) {
  const std::vector<quor::WireNode> modules = {module("m-lib", "lib/foo/bar.rb"), module("m-vendor", "vendor/foo/bar.rb")};
  const std::vector<quor::WireNode> imports = {
      import("i1", "app.rb", R"({"kind":"require","source":"foo/bar"})"),
      import("i2", "app.rb", R"({"source":"bar"})"),  // no kind: require
      import("i3", "app.rb", R"({"kind":"require","source":"foo/bar.rb"})"),  // keys carry no extension
      import("i4", "app.rb", R"({"kind":"require","source":""})"),
      import("i5", "app.rb", R"({"kind":"autoload","source":"bar"})"),
      import("i6", "app.rb", "not json"),
      import("i7", "app.rb", std::nullopt),
      import("i8", "app.py", R"({"kind":"require","source":"bar"})"),  // not a Ruby node
  };
  EXPECT_THAT(edges_text(resolve_imports(modules, imports)),
              ElementsAre(R"(i1 -> m-lib {"resolvedVia":"require"})", R"(i2 -> m-lib {"resolvedVia":"require"})"));
}

TEST(RubyResolver, MixinsReachEveryModuleOfThatName) {
  const std::vector<quor::WireNode> modules = {
      module("h1", "a.rb", "Helpers"), module("h2", "b.rb", "Helpers"), module("fb", "c.rb", "Foo::Bar"),
      module("path", "lib/foo.rb"),  // named by its path: not a mixin target
  };
  const std::vector<quor::WireNode> imports = {
      import("i1", "x.rb", R"({"kind":"include","source":"Helpers"})"),
      import("i2", "x.rb", R"({"kind":"prepend","source":"Foo::Bar"})"),
      import("i3", "x.rb", R"({"kind":"extend","source":"lib/foo.rb"})"),
  };
  EXPECT_THAT(edges_text(resolve_imports(modules, imports)),
              ElementsAre(R"(i1 -> h1 {"mixinKind":"include","resolvedVia":"include"})",
                          R"(i1 -> h2 {"mixinKind":"include","resolvedVia":"include"})",
                          R"(i2 -> fb {"mixinKind":"prepend","resolvedVia":"prepend"})"));
}

TEST(RubyResolver, WithoutRubyModulesNothingResolves) {
  const std::vector<quor::WireNode> modules = {module("js", "index.ts")};
  const std::vector<quor::WireNode> imports = {import("i1", "x.rb", R"({"kind":"require","source":"index"})")};
  EXPECT_THAT(resolve_imports(modules, imports), IsEmpty());
  EXPECT_THAT(select_ruby_files({module("r", "Rakefile.rake"), module("g", "x.gemspec"), module("n", "x.rbs")}).size(),
              2u);
}

}  // namespace
}  // namespace tessary::ruby_resolver
