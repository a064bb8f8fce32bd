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
      import("i3", "app.rb", R"({"kind":"require","source":"foo/bar.rb"})"),  // Ruby loads foo/bar.rb for both
      import("i9", "app.rb", R"({"kind":"require","source":"foo/bar.so"})"),  // another extension is not Ruby
      import("i4", "app.rb", R"({"kind":"require","source":""})"),
      import("i5", "app.rb", R"({"kind":"autoload","source":"bar"})"),
      import("i6", "app.rb", "not json"),
      import("i7", "app.rb", std::nullopt),
      import("i8", "app.py", R"({"kind":"require","source":"bar"})"),  // not a Ruby node
  };
  EXPECT_THAT(edges_text(resolve_imports(modules, imports)),
              ElementsAre(R"(i1 -> m-lib {"resolvedVia":"require"})", R"(i2 -> m-lib {"resolvedVia":"require"})",
                          R"(i3 -> m-lib {"resolvedVia":"require"})"));
}

quor::WireNode with(quor::WireNode n, const std::string& type, const std::string& semantic_id,
                    const std::string& metadata) {
  n.node_type = type;
  n.semantic_id = semantic_id;
  n.metadata = metadata;
  return n;
}

TEST(RubyResolver, MixinsReachTheModuleTheirConstantNames) {
  const std::vector<quor::WireNode> modules = {
      with(module("ah", "a.rb", "Helpers"), "MODULE", "p/a.rb#MODULE-%3EHelpers[in:A]", R"({"qualifiedName":"A::Helpers"})"),
      with(module("bh", "b.rb", "Helpers"), "MODULE", "p/b.rb#MODULE-%3EHelpers[in:B]", R"({"qualifiedName":"B::Helpers"})"),
      with(module("th1", "t2.rb", "Helpers"), "MODULE", "p/t2.rb#MODULE-%3EHelpers", R"({"qualifiedName":"Helpers"})"),
      with(module("th2", "t1.rb", "Helpers"), "MODULE", "p/t1.rb#MODULE-%3EHelpers", R"({"qualifiedName":"Helpers"})"),
      with(module("fb", "c.rb", "Foo::Bar"), "MODULE", "p/c.rb#MODULE-%3EFoo::Bar", R"({"qualifiedName":"Foo::Bar"})"),
      with(module("path", "lib/foo.rb"), "MODULE", "p/lib/foo.rb#MODULE", "{}"),
  };
  const std::vector<quor::WireNode> imports = {
      import("i1", "x.rb", R"({"kind":"include","source":"Helpers","namespace":"B::Inner"})"),
      import("i2", "x.rb", R"({"kind":"include","source":"Helpers","namespace":""})"),
      import("i3", "x.rb", R"({"kind":"prepend","source":"Foo::Bar","namespace":"A"})"),
      import("i4", "x.rb", R"({"kind":"extend","source":"A::Helpers","namespace":"Q"})"),
      import("i5", "x.rb", R"({"kind":"extend","source":"lib/foo.rb"})"),
      import("i6", "t2.rb", R"({"kind":"include","source":"Helpers","namespace":""})"),
  };
  // One target each: the lexically nearest, the importing file's own, else
  // the first file; the file's MODULE node is no mixin target.
  EXPECT_THAT(edges_text(resolve_imports(modules, imports)),
              ElementsAre(R"(i1 -> bh {"mixinKind":"include","resolvedVia":"include"})",
                          R"(i2 -> th2 {"mixinKind":"include","resolvedVia":"include"})",
                          R"(i3 -> fb {"mixinKind":"prepend","resolvedVia":"prepend"})",
                          R"(i4 -> ah {"mixinKind":"extend","resolvedVia":"extend"})",
                          R"(i6 -> th1 {"mixinKind":"include","resolvedVia":"include"})"));
}

TEST(RubyResolver, AFilesModuleIsItsOwnMODULENodeInAnyOrder) {
  const quor::WireNode file = with(module("file", "lib/b.rb"), "MODULE", "p/lib/b.rb#MODULE", "{}");
  const quor::WireNode declared =
      with(module("decl", "lib/b.rb", "B"), "MODULE", "p/lib/b.rb#MODULE-%3EB", R"({"qualifiedName":"B"})");
  const std::vector<quor::WireNode> imports = {
      import("i1", "lib/a.rb", R"({"kind":"require_relative","source":"b"})")};
  for (const auto& modules : {std::vector<quor::WireNode>{file, declared}, std::vector<quor::WireNode>{declared, file}}) {
    EXPECT_THAT(edges_text(resolve_imports(modules, imports)),
                ElementsAre(R"(i1 -> file {"resolvedVia":"require_relative"})"));
  }
}

TEST(RubyResolver, SuperclassesAndCallsAcrossFiles) {
  auto node = [](const std::string& id, const std::string& type, const std::string& name, const std::string& file,
                 const std::string& metadata) {
    quor::WireNode n;
    n.id = id;
    n.node_type = type;
    n.name = name;
    n.file = file;
    n.metadata = metadata;
    return n;
  };
  const std::vector<quor::WireNode> classes = {
      node("mime", "CLASS", "MimePart", "lib/mail/mime.rb", R"({"qualifiedName":"Mail::MimePart"})"),
      node("buf", "CLASS", "BufferPart", "lib/mail/buf.rb",
           R"({"qualifiedName":"Mail::BufferPart","superclass":"MimePart","namespace":"Mail"})"),
      node("odd", "CLASS", "Odd", "lib/odd.rb", R"j({"qualifiedName":"Odd","superclass":"Struct.new(:a)","namespace":""})j"),
  };
  const std::vector<quor::WireNode> functions = {
      node("init", "FUNCTION", "initialize", "lib/mail/mime.rb", R"({"owner":"MimePart"})"),
      node("parse", "FUNCTION", "parse", "lib/mail/mime.rb", R"({"owner":"<<MimePart"})"),
      node("run1", "FUNCTION", "run", "lib/a.rb", R"({"owner":"Job"})"),
      node("run2", "FUNCTION", "run", "lib/b.rb", R"({"owner":"Job"})"),
      node("top", "FUNCTION", "helper", "lib/util.rb", "{}"),
  };
  const std::vector<quor::WireNode> calls = {
      node("c1", "CALL", "MimePart.new", "lib/mail/buf.rb", R"({"calleeOwner":"MimePart","calleeName":"initialize"})"),
      node("c2", "CALL", "MimePart.parse", "lib/x.rb", R"({"calleeOwner":"<<MimePart","calleeName":"parse"})"),
      node("c3", "CALL", "run", "lib/c.rb", R"({"calleeOwner":"Job","calleeName":"run"})"),
      node("c4", "CALL", "helper", "bin/tool.rb", R"({"calleeOwner":"","calleeName":"helper"})"),
      node("c5", "CALL", "parse", "lib/mail/mime.rb", R"({"calleeOwner":"<<MimePart","calleeName":"parse"})"),
      node("c6", "CALL", "x.y", "lib/x.rb", R"({"dynamicReceiver":true})"),
      node("c7", "CALL", "HTMLUtils.escape", "lib/x.rb", R"({"calleeOwner":"<<HTMLUtils","calleeName":"escape"})"),
  };
  std::vector<quor::WireNode> with_module = functions;
  with_module.push_back(node("esc", "FUNCTION", "escape", "lib/html.rb", R"({"owner":"HTMLUtils"})"));
  const std::vector<quor::WireNode> modules = {node("html", "MODULE", "HTMLUtils", "lib/html.rb", "{}")};
  EXPECT_THAT(edges_text(resolve_cross_file(classes, with_module, calls, modules)),
              ::testing::Contains(R"(c7 -> esc {"resolvedVia":"ruby-resolver"})"));
  EXPECT_THAT(edges_text(resolve_cross_file(classes, functions, calls)),
              ElementsAre(R"(buf -> mime {"resolvedVia":"ruby-resolver","superclass":"MimePart"})",
                          R"(c1 -> init {"resolvedVia":"ruby-resolver"})",
                          R"(c2 -> parse {"resolvedVia":"ruby-resolver"})",
                          R"(c4 -> top {"resolvedVia":"ruby-resolver"})"));
}

TEST(RubyResolver, CallsReachMethodsOfMixinsAndSuperclasses) {
  auto node = [](const std::string& id, const std::string& type, const std::string& name, const std::string& file,
                 const std::string& metadata) {
    quor::WireNode n;
    n.id = id;
    n.node_type = type;
    n.name = name;
    n.file = file;
    n.metadata = metadata;
    return n;
  };
  const std::vector<quor::WireNode> modules = {
      node("auth", "MODULE", "Authenticator", "lib/w/auth.rb", R"({"qualifiedName":"W::Authenticator"})")};
  const std::vector<quor::WireNode> classes = {
      node("base", "CLASS", "Base", "lib/w/base.rb", R"({"qualifiedName":"W::Base"})"),
      node("digest", "CLASS", "Digest", "lib/w/digest.rb",
           R"({"qualifiedName":"W::Digest","superclass":"Base","namespace":"W"})"),
  };
  const std::vector<quor::WireNode> imports = {
      node("inc", "IMPORT", "Authenticator", "lib/w/digest.rb",
           R"({"kind":"include","source":"Authenticator","namespace":"W::Digest"})")};
  const std::vector<quor::WireNode> functions = {
      node("error", "FUNCTION", "error", "lib/w/auth.rb", R"({"owner":"Authenticator"})"),
      node("setup", "FUNCTION", "setup", "lib/w/base.rb", R"({"owner":"Base"})"),
      node("other", "FUNCTION", "setup", "lib/z/base.rb", R"({"owner":"Base"})"),
  };
  const std::vector<quor::WireNode> calls = {
      node("c1", "CALL", "error", "lib/w/digest.rb",
           R"({"calleeOwner":"Digest","calleeName":"error","namespace":"W::Digest"})"),
      node("c2", "CALL", "setup", "lib/w/digest.rb",
           R"({"calleeOwner":"Digest","calleeName":"setup","namespace":"W::Digest"})"),
      node("c3", "CALL", "missing", "lib/w/digest.rb",
           R"({"calleeOwner":"Digest","calleeName":"missing","namespace":"W::Digest"})"),
  };
  // The superclass's method is the one of the file that declares W::Base,
  // not the same-named method of another Base.
  EXPECT_THAT(edges_text(resolve_cross_file(classes, functions, calls, modules, imports)),
              ElementsAre(R"(digest -> base {"resolvedVia":"ruby-resolver","superclass":"Base"})",
                          R"(c1 -> error {"resolvedVia":"ruby-resolver"})",
                          R"(c2 -> setup {"resolvedVia":"ruby-resolver"})"));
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
