// The Rust visitor: module names, renderers, declarations, expressions,
// calls, patterns, resolution by scope, positions and deep nesting.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "analysis_fixture.h"
#include "rust_analyzer/rust_visitor.h"

namespace tessary::rust_analyzer {
namespace {

using testing::analyse;
using testing::Analysed;

// Node ids have the form file->TYPE->name, so this is the id of a top-level function f in
// src/lib.rs, the path the tests expect when they pass none to analyse. Tests that declare such an
// f use it as the source of scope and containment edges.
const std::string kFn = "src/lib.rs->FUNCTION->f";


TEST(RustModule, ModuleNameFromThePath) {
  // A stem of "mod" gives way to the name of its directory, with or without the .rs suffix:
  // "src/net/mod.rs" gives "net" and "src/mod" gives "src". A bare "mod.rs" has no directory to
  // fall back on and stays "mod". Other extensions are kept, and a path ending in a slash gives an
  // empty name.
  const std::pair<const char*, const char*> cases[] = {
      {"src/net/mod.rs", "net"}, {"src/lib.rs", "lib"}, {"src/main.rs", "main"}, {"mod.rs", "mod"},
      {"src/a.txt", "a.txt"},    {"src/mod", "src"},    {"src/", ""},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(module_name(path), name) << path;
}

TEST(RustModule, FileWithoutItemsIsTheModuleAlone) {
  const Analysed a = analyse("// nothing here\n#![allow(dead_code)]\n", "src/net/mod.rs");
  ASSERT_EQ(a.analysis.nodes.size(), 1u);
  const analyzer::GraphNode& module = a.analysis.nodes[0];
  EXPECT_EQ(module.id, "MODULE#src/net/mod.rs");
  EXPECT_EQ(module.type, "MODULE");
  EXPECT_EQ(module.name, "net");
  EXPECT_EQ(module.line, 1);
  EXPECT_TRUE(module.exported);
  EXPECT_EQ(a.analysis.module_id, "MODULE#src/net/mod.rs");
  EXPECT_EQ(a.analysis.file, "src/net/mod.rs");
  EXPECT_TRUE(a.analysis.edges.empty());
  EXPECT_TRUE(a.analysis.exports.empty());
}

TEST(RustRenderers, TypeTextOfReturnTypes) {
  // An empty expectation: the type has no text and "returnType" is absent.
  const std::pair<const char*, const char*> cases[] = {
      {"&mut Vec<String>", "Vec"},
      {"Option<Box<T>>", "Option"},
      {"Box<u8>", "u8"},
      {"Arc<Mutex<T>>", "Mutex"},
      {"std::rc::Rc<'a, Cell>", "Cell"},
      {"Box<dyn Error>", "dyn Error"},
      {"Box<dyn Error + Send + 'static>", "dyn Error"},
      {"impl Iterator<Item = u8> + Send", "impl Iterator"},
      {"impl 'a + Fn(u8) -> u8", "impl Fn"},
      {"Result<Self, Error>", "Result"},
      {"::std::vec::Vec<u8>", "std::vec::Vec"},
      {"<T as Iterator>::Item", "Iterator::Item"},
      {"&[u8]", "u8"},
      {"(String)", "String"},
      {"u32", "u32"},
      {"[u8; 4]", ""},
      {"(i32, i32)", ""},
      {"(String,)", ""},
      {"()", ""},
      {"*const u8", ""},
      {"fn(u8) -> u8", ""},
      {"!", ""},
  };
  // Each type is placed in return position and read back from metadata. References, parentheses
  // and slices are peeled off, and an outer Box, Rc or Arc is replaced by its type argument; other
  // generics keep their name and lose their arguments. So "Arc<Mutex<T>>" becomes "Mutex", while
  // "Option<Box<T>>" stops at "Option".
  for (const auto& [type, text] : cases) {
    const Analysed a = analyse(std::string("fn f() -> ") + type + " { loop {} }");
    const nlohmann::json& metadata = a.node("FUNCTION", "f").metadata;
    // Absence of the key is checked rather than an empty value, because a stored empty string
    // would be a different result for whoever reads the metadata.
    if (*text == '\0') {
      EXPECT_FALSE(metadata.contains("returnType")) << type << " gave " << metadata.dump();
    } else {
      // The default makes a missing key fail as a mismatch that names the type, instead of
      // throwing.
      EXPECT_EQ(metadata.value("returnType", ""), text) << type;
    }
  }
}

TEST(RustRenderers, VisibilityText) {
  // "pub(in crate)" is folded into "pub(crate)", while "pub(self)" and longer paths share the text
  // "pub(in ...)". The exact path is therefore not recoverable from the metadata.
  const std::pair<const char*, const char*> cases[] = {
      {"", "private"},
      {"pub", "pub"},
      {"pub(crate)", "pub(crate)"},
      {"pub(super)", "pub(super)"},
      {"pub(self)", "pub(in ...)"},
      {"pub(in crate)", "pub(crate)"},
      {"pub(in crate::a)", "pub(in ...)"},
  };
  for (const auto& [vis, text] : cases) {
    const Analysed a = analyse(std::string(vis) + " fn f() {}");
    const analyzer::GraphNode& f = a.node("FUNCTION", "f");
    EXPECT_EQ(f.metadata.value("visibility", ""), text) << vis;
    // A written visibility of whatever kind sets the exported flag, even "pub(self)"; just the
    // case with no keyword stays private and adds no export record.
    EXPECT_EQ(f.exported, *vis != '\0') << vis;
    EXPECT_EQ(a.analysis.exports.size(), *vis != '\0' ? 1u : 0u) << vis;
  }
}

TEST(RustDeclarations, FunctionsAndTheirExports) {
  const Analysed a = analyse(
      "pub async unsafe fn f() -> () {}\n"
      "const fn g() -> [u8; 4] { [0; 4] }\n"
      "fn outer() { pub fn nested() {} { fn in_block() {} } }\n");
  const analyzer::GraphNode& f = a.node("FUNCTION", "f");
  EXPECT_EQ(f.id, kFn);
  // The whole object is compared, which also proves that "returnType" is absent: the unit type
  // "()" has no text.
  EXPECT_EQ(f.metadata, (nlohmann::json{{"visibility", "pub"}, {"async", true}, {"unsafe", true}, {"const", false}}));
  // The span runs from the name to the end of the body.
  EXPECT_EQ(std::tie(f.line, f.column, f.end_line, f.end_column), std::make_tuple(1, 20, 1, 32));
  // The body of g and its array return type do not matter here; the const keyword alone sets the
  // flag.
  EXPECT_TRUE(a.node("FUNCTION", "g").metadata["const"].get<bool>());
  // The two records are f and nested. A pub function inside a private one is still exported, while
  // g, outer and in_block have no pub and add nothing.
  ASSERT_EQ(a.analysis.exports.size(), 2u);
  EXPECT_EQ(a.analysis.exports[0], (analyzer::ExportInfo{"f", kFn, "function", std::nullopt}));
  EXPECT_EQ(a.analysis.exports[1].name, "nested");
  // Functions get HAS_SCOPE from the scope they are declared in; a bare
  // block opens no scope.
  EXPECT_TRUE(a.has_edge("HAS_SCOPE", "MODULE#src/lib.rs", kFn));
  EXPECT_TRUE(a.has_edge("HAS_SCOPE", "src/lib.rs->FUNCTION->outer", "src/lib.rs->FUNCTION->nested"));
  EXPECT_TRUE(a.has_edge("DECLARES", "src/lib.rs->FUNCTION->outer", "src/lib.rs->FUNCTION->in_block"));
}

// Members take the id of their owner in an "[in:...]" suffix, so equal names in different types
// stay apart. Items directly in the file, or in an inline module, have no such suffix.
TEST(RustDeclarations, TypesAndTheirMembers) {
  const Analysed a = analyse(
      "struct P(i32, i32);\n"
      "pub struct Q { pub x: Box<u8>, y: (u8, u8) }\n"
      "pub union U { a: u32 }\n"
      "pub enum E { A, B(u8), C { c: u8 } }\n"
      "pub trait T { fn m(&self) { body(); } const C: u8 = 1; type X; }\n"
      "type Alias = u8;\n"
      "mod inner { pub fn h() {} }\n");
  EXPECT_TRUE(a.nodes("RECORD_FIELD").size() == 3);  // Q.x, Q.y, U.a; none for P
  const analyzer::GraphNode& x = a.node("RECORD_FIELD", "x");
  EXPECT_EQ(x.id, "src/lib.rs->RECORD_FIELD->x[in:src/lib.rs->STRUCT->Q]");
  // The pub on x leaves no trace: fields record their type text alone and are never marked
  // exported here. Box<u8> is unwrapped to u8 by the same rules as return types.
  EXPECT_EQ(x.metadata, (nlohmann::json{{"typeAnnotation", "u8"}}));
  EXPECT_FALSE(x.exported);
  // A tuple type has no text, so the key is left out, as it is for return types.
  EXPECT_FALSE(a.node("RECORD_FIELD", "y").metadata.contains("typeAnnotation"));
  EXPECT_TRUE(a.has_edge("HAS_FIELD", "src/lib.rs->STRUCT->Q", x.id));
  // A union shares the STRUCT node type, and declKind is what tells it from a struct.
  EXPECT_EQ(a.node("STRUCT", "U").metadata["declKind"], "union");
  EXPECT_EQ(a.nodes("VARIANT").size(), 3u);
  EXPECT_EQ(a.node("VARIANT", "B").id, "src/lib.rs->VARIANT->B[in:src/lib.rs->ENUM->E]");
  // A trait method is a signature; a default method is a FUNCTION of the
  // trait too, whose body is walked.
  EXPECT_EQ(a.node("TYPE_SIGNATURE", "m").id, "src/lib.rs->TYPE_SIGNATURE->m[in:src/lib.rs->TRAIT->T]");
  const analyzer::GraphNode& m = a.node("FUNCTION", "m");
  EXPECT_EQ(m.id, "src/lib.rs->FUNCTION->m[in:src/lib.rs->TRAIT->T]");
  EXPECT_EQ(m.metadata.value("trait", ""), "T");
  EXPECT_TRUE(a.has_edge("HAS_METHOD", "src/lib.rs->TRAIT->T", m.id));
  // The call inside the default body is contained by the FUNCTION node, not by the signature of
  // the same name.
  EXPECT_TRUE(a.has_edge("CONTAINS", m.id, a.node("CALL", "body").id));
  EXPECT_EQ(a.node("PARAMETER", "self").id, "src/lib.rs->PARAMETER->self[in:" + m.id + "]");
  EXPECT_EQ(a.node("VARIABLE", "C").metadata,
            (nlohmann::json{{"kind", "const"}, {"mutable", false}, {"associated", true}}));
  EXPECT_EQ(a.node("TYPE_ALIAS", "X").metadata, (nlohmann::json{{"associated", true}}));
  EXPECT_EQ(a.node("TYPE_ALIAS", "Alias").id, "src/lib.rs->TYPE_ALIAS->Alias");
  // An inline module adds its items to the file's scope.
  EXPECT_EQ(a.node("FUNCTION", "h").id, "src/lib.rs->FUNCTION->h");
  std::vector<std::pair<std::string, std::string>> exports;
  // Only name and kind are compared, in source order. P and Alias are private and missing; h is
  // listed although the module around it is private, and no member of a type or trait appears.
  for (const auto& e : a.analysis.exports) exports.emplace_back(e.name, e.kind);
  EXPECT_EQ(exports, (std::vector<std::pair<std::string, std::string>>{
                         {"Q", "struct"}, {"U", "union"}, {"E", "enum"}, {"T", "trait"}, {"h", "function"}}));
}

// An impl block is a node of its own, named after the implementing type; the trait, if there is
// one, goes into the "[in:...]" suffix. Methods are then scoped to the block's id, not to the
// type's.
TEST(RustDeclarations, ImplBlocksAndMethods) {
  const Analysed a = analyse(
      "impl Foo { pub const K: u8 = 3; type Y = u8; pub async fn a(&self) -> Box<Bar> {} }\n"
      "impl Foo {}\n"
      "impl std::fmt::Display for Foo { fn fmt(&self) {} }\n");
  const auto blocks = a.nodes("IMPL_BLOCK");
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0]->id, "src/lib.rs->IMPL_BLOCK->Foo");
  // A second block of the same type is another node: it gets an ordinal.
  EXPECT_EQ(blocks[1]->id, "src/lib.rs->IMPL_BLOCK->Foo[n:2]");
  EXPECT_EQ(blocks[2]->id, "src/lib.rs->IMPL_BLOCK->Foo[in:std::fmt::Display]");
  EXPECT_EQ(blocks[2]->metadata, (nlohmann::json{{"trait", "std::fmt::Display"}}));
  // The span covers just the impl keyword, columns 0 to 4, and not the block's body.
  EXPECT_EQ(std::tie(blocks[0]->line, blocks[0]->column, blocks[0]->end_line, blocks[0]->end_column),
            std::make_tuple(1, 0, 1, 4));
  const analyzer::GraphNode& method = a.node("FUNCTION", "a");
  EXPECT_EQ(method.id, "src/lib.rs->FUNCTION->a[in:src/lib.rs->IMPL_BLOCK->Foo]");
  // Unlike the metadata of a free function, that of a method has no "const" key. Box<Bar> is
  // reduced to Bar.
  EXPECT_EQ(method.metadata, (nlohmann::json{{"visibility", "pub"}, {"async", true}, {"unsafe", false},
                                             {"returnType", "Bar"}}));
  EXPECT_TRUE(a.has_edge("HAS_METHOD", blocks[0]->id, method.id));
  EXPECT_TRUE(a.has_edge("HAS_SCOPE", blocks[0]->id, method.id));
  // The trait is stored with its full path as written, not shortened to Display.
  EXPECT_EQ(a.node("FUNCTION", "fmt").metadata["trait"], "std::fmt::Display");
  const analyzer::GraphNode& k = a.node("VARIABLE", "K");
  EXPECT_TRUE(k.exported);
  EXPECT_EQ(k.metadata["visibility"], "pub");
  EXPECT_FALSE(a.node("TYPE_ALIAS", "Y").exported);
  // Methods and associated items get no export record.
  EXPECT_TRUE(a.analysis.exports.empty());
}

// Items in an extern block are marked foreign and carry the block's ABI; a block without an ABI
// string means "C", as in Rust itself. The opaque type O records the foreign flag but no ABI.
TEST(RustDeclarations, ExternBlocksAndStatics) {
  const Analysed a = analyse(
      "extern { fn c_fn(x: i32); }\n"
      "extern \"system\" { pub static mut Z: u8; type O; }\n"
      "pub static mut S: u8 = 0;\n");
  const analyzer::GraphNode& c_fn = a.node("FUNCTION", "c_fn");
  EXPECT_EQ(c_fn.metadata["foreign"], true);
  EXPECT_EQ(c_fn.metadata["abi"], "C");
  EXPECT_EQ(c_fn.end_column, 16);  // the name only
  EXPECT_EQ(a.node("PARAMETER", "x").metadata["typeAnnotation"], "i32");
  EXPECT_EQ(a.node("VARIABLE", "Z").metadata,
            (nlohmann::json{{"kind", "static"}, {"mutable", true}, {"visibility", "pub"}, {"foreign", true},
                            {"abi", "system"}}));
  EXPECT_EQ(a.node("TYPE_ALIAS", "O").metadata, (nlohmann::json{{"foreign", true}}));
  EXPECT_EQ(a.node("VARIABLE", "S").metadata["mutable"], true);
  // The records are Z and S, in source order; c_fn and O have no pub. Statics are exported under
  // the kind "variable", although their node metadata says "static".
  ASSERT_EQ(a.analysis.exports.size(), 2u);
  EXPECT_EQ(a.analysis.exports[0].kind, "variable");
}

// A use tree is flattened to one IMPORT per leaf, named by its full path, each with a binding for
// the local name. Prefixes are joined on the way down: "a::b" with the nested "c::d" gives
// "a::b::c::d". A leading "::" is dropped, and "self" and "*" stay as last segments.
TEST(RustDeclarations, UseTrees) {
  const Analysed a = analyse(
      "use std::{io, fmt::Write as W, prelude::*};\n"
      "pub use ::a::b::{self, c::d};\n");
  std::vector<std::string> sources;
  for (const auto* node : a.nodes("IMPORT")) sources.push_back(node->name);
  EXPECT_EQ(sources, (std::vector<std::string>{"std::io", "std::fmt::Write", "std::prelude::*", "a::b::self",
                                               "a::b::c::d"}));
  const analyzer::GraphNode& w = a.node("IMPORT_BINDING", "W");
  EXPECT_EQ(w.id, "src/lib.rs->IMPORT_BINDING->W[in:std::fmt::Write]");
  // With a rename, importedName holds the local alias W; the original name survives only in
  // source.
  EXPECT_EQ(w.metadata, (nlohmann::json{{"source", "std::fmt::Write"}, {"importedName", "W"}}));
  EXPECT_FALSE(w.exported);
  EXPECT_EQ(std::tie(w.line, w.column, w.end_line, w.end_column), std::make_tuple(1, 0, 0, 0));
  EXPECT_EQ(a.node("IMPORT_BINDING", "*").metadata["source"], "std::prelude::*");
  // The pub on the use statement reaches the bindings under it, while W from the private use on
  // the first line stays unexported.
  EXPECT_TRUE(a.node("IMPORT_BINDING", "d").exported);
  EXPECT_TRUE(a.has_edge("CONTAINS", "src/lib.rs->IMPORT->std::io", "src/lib.rs->IMPORT_BINDING->io[in:std::io]"));
}

TEST(RustResolution, ReferencesFindTheNearestDeclaration) {
  const Analysed a = analyse(
      "fn f(p: u8) {\n"
      "    let x = 1;\n"
      "    read(x);\n"
      "    let x = 2;\n"
      "    if p > 0 { x; missing; }\n"
      "}\n"
      "fn read(v: u8) {}\n");
  const auto xs = a.nodes("VARIABLE", "x");
  ASSERT_EQ(xs.size(), 2u);
  for (const auto* ref : a.nodes("REFERENCE", "x")) {
    // Both reads reach the later `let x`, the nested one through the scope
    // chain of the if block.
    EXPECT_TRUE(a.has_edge("READS_FROM", ref->id, xs[1]->id)) << ref->id;
    EXPECT_FALSE(ref->metadata.contains("resolved"));
  }
  EXPECT_TRUE(a.has_edge("CALLS", a.node("CALL", "read").id, "src/lib.rs->FUNCTION->read"));
  // A failed lookup is recorded as resolved = false and adds no edge. A successful one adds the
  // edge and leaves the key out, so absence of the key is not a sign of failure.
  EXPECT_EQ(a.node("REFERENCE", "missing").metadata["resolved"], false);
  EXPECT_TRUE(a.edges("READS_FROM", a.node("REFERENCE", "missing").id).empty());
}

// A lookup that follows the parent cycle forever would hang this test rather than fail an
// expectation.
TEST(RustResolution, AScopeOpenedAgainInsideItselfEndsTheLookup) {
  // The inner `f` has the outer one's id, so f's parent becomes g while g's
  // parent is f: the lookup of a name that neither declares must end.
  const Analysed a = analyse(
      "fn f() {\n"
      "    let y = 1;\n"
      "    fn g() {\n"
      "        fn f() {}\n"
      "        y;\n"
      "        missing();\n"
      "    }\n"
      "    gone;\n"
      "}\n");
  // The walk from g to f must still find y; ending the lookup early would lose this edge.
  EXPECT_TRUE(a.has_edge("READS_FROM", a.node("REFERENCE", "y").id, a.node("VARIABLE", "y").id));
  for (const analyzer::GraphNode* unknown : {&a.node("CALL", "missing"), &a.node("REFERENCE", "gone")}) {
    EXPECT_EQ(unknown->metadata["resolved"], false) << unknown->id;
    EXPECT_TRUE(a.edges("CALLS", unknown->id).empty());
    EXPECT_TRUE(a.edges("READS_FROM", unknown->id).empty());
  }
}

TEST(RustExpressions, BranchesAndTheirScopes) {
  const Analysed a = analyse(
      "fn f() {\n"
      "    if c { a } else if d { b } else { e }\n"
      "    match v { A => 1, B => 2 }\n"
      "    for x in v { x; } while w {} loop {}\n"
      "}\n");
  const auto ifs = a.nodes("BRANCH", "if");
  // The else-if is a BRANCH of its own named "if", which makes two for one chain.
  ASSERT_EQ(ifs.size(), 2u);
  EXPECT_EQ(std::tie(ifs[0]->line, ifs[0]->column, ifs[0]->end_line, ifs[0]->end_column),
            std::make_tuple(2, 4, 2, 6));
  // The scope id is built from the function's id and a hash of the line and column of the if
  // keyword, so two ifs in one function get different scopes. The position must be the keyword's,
  // 2 and 4, not that of the block at column 9.
  const std::string if_scope = "src/lib.rs->SCOPE->if[in:" + kFn + ",h:" + RustVisitor::span_hash(2, 4) + "]";
  EXPECT_TRUE(a.has_edge("HAS_SCOPE", kFn, if_scope));
  const analyzer::GraphNode& then_scope = *a.nodes("SCOPE")[0];
  EXPECT_EQ(then_scope.id, if_scope);
  // The id says "if", but the node's name is "block", so a search by name has to use the latter.
  EXPECT_EQ(then_scope.name, "block");
  EXPECT_EQ(std::tie(then_scope.line, then_scope.column, then_scope.end_line, then_scope.end_column),
            std::make_tuple(2, 9, 2, 14));
  // The final else block belongs to the function's own scope.
  EXPECT_TRUE(a.has_edge("CONTAINS", kFn, a.node("REFERENCE", "e").id));

  const analyzer::GraphNode& match = a.node("BRANCH", "match");
  // Match spans its keyword alone: it starts at column 4 and is five characters long.
  EXPECT_EQ(match.end_column, 9);
  std::vector<const analyzer::GraphNode*> arms;
  for (const auto* scope : a.nodes("SCOPE")) {
    // Arms are picked by id, since the id of an arm's scope embeds that of its match; this leaves
    // out the scopes of the ifs and loops.
    if (scope->id.find("->SCOPE->match_arm[in:" + match.id) != std::string::npos) arms.push_back(scope);
  }
  ASSERT_EQ(arms.size(), 2u);
  EXPECT_NE(arms[0]->id, arms[1]->id);
  // Arms have no position of their own, so all four numbers are zero, and their ids must differ by
  // something else. Equal ids would merge the contents of the two arms.
  EXPECT_EQ(arms[0]->line + arms[0]->column + arms[0]->end_line + arms[0]->end_column, 0);
  EXPECT_TRUE(a.has_edge("HAS_SCOPE", kFn, arms[1]->id));
  EXPECT_TRUE(a.has_edge("CONTAINS", arms[1]->id, a.node("LITERAL", "2").id));

  for (const char* keyword : {"for", "while", "loop"}) {
    const analyzer::GraphNode& branch = a.node("BRANCH", keyword);
    EXPECT_EQ(branch.metadata["kind"], keyword);
    // Loops record a start but no end, unlike if and match.
    EXPECT_EQ(branch.end_line + branch.end_column, 0) << keyword;
  }
  // The for pattern binds nothing; x in the body is looked up outside.
  EXPECT_TRUE(a.nodes("VARIABLE").empty());
  EXPECT_EQ(a.node("REFERENCE", "x").metadata["resolved"], false);
}

TEST(RustExpressions, FieldAccessesAndLiterals) {
  const Analysed a = analyse(
      "fn f() {\n"
      "    s.0; a.b.c; f().x; v[i].y; Vec::new;\n"
      "    (0x1F_u8, 1_000.5f64, 'a', true, \"q\\tq\", |z| z, move || 1);\n"
      "}\n");
  EXPECT_EQ(a.node("PROPERTY_ACCESS", "0").metadata["receiver"], "s");
  const analyzer::GraphNode& c = a.node("PROPERTY_ACCESS", "c");
  const analyzer::GraphNode& b = a.node("PROPERTY_ACCESS", "b");
  // The receiver is the last name before the dot, not the whole path. For a.b.c the chain is c
  // reads b, b reads a, one edge for each step.
  EXPECT_EQ(c.metadata["receiver"], "b");
  EXPECT_TRUE(a.has_edge("READS_FROM", c.id, b.id));
  EXPECT_TRUE(a.has_edge("READS_FROM", b.id, a.node("REFERENCE", "a").id));
  // When the receiver is a call, the edge leads to the CALL node itself.
  EXPECT_TRUE(a.has_edge("READS_FROM", a.node("PROPERTY_ACCESS", "x").id, a.nodes("CALL", "f")[0]->id));
  // No node stands for an index expression: its reader records "<expr>".
  EXPECT_EQ(a.node("PROPERTY_ACCESS", "y").metadata["resolved"], false);
  // A path of several segments is not looked up, so its metadata is empty instead of holding
  // resolved = false.
  EXPECT_EQ(a.node("REFERENCE", "Vec::new").metadata, nlohmann::json::object());
  // Literals are named by value, not by source text: 0x1F_u8 loses its suffix and becomes 31,
  // 1_000.5f64 becomes 1000.5, and the string has its escape decoded to a real tab and its quotes
  // removed. A character keeps its quotes. The 1 comes from the body of the second closure.
  for (const char* name : {"31", "1000.5", "'a'", "true", "q\tq", "1"}) {
    EXPECT_EQ(a.nodes("LITERAL", name).size(), 1u) << name;
  }
  const auto closures = a.nodes("CLOSURE", "<closure>");
  ASSERT_EQ(closures.size(), 2u);
  // The capture flag follows the move keyword; it does not tell whether the body uses outer
  // variables.
  EXPECT_EQ(closures[0]->metadata, (nlohmann::json{{"capture", false}, {"async", false}}));
  EXPECT_EQ(closures[1]->metadata["capture"], true);
  EXPECT_EQ(closures[0]->end_column, closures[0]->column + 1);
  // A closure opens no scope of its own, so its body is contained by the surrounding function.
  EXPECT_TRUE(a.has_edge("CONTAINS", kFn, a.node("REFERENCE", "z").id));
}

TEST(RustCalls, FunctionMethodAndMacroCalls) {
  const Analysed a = analyse(
      "fn f(&self) {\n"
      "    foo(a, 1, x + 1);\n"
      "    Foo::new(x); (self.f)(x);\n"
      "    self.items.push(y); other.items.push(y);\n"
      "    vec![1, 2]; vec![0; 4]; println!(\"{}\", w);\n"
      "}\n");
  const analyzer::GraphNode& foo = a.node("CALL", "foo");
  EXPECT_EQ(foo.metadata, (nlohmann::json{{"method", false}, {"resolved", false}}));
  // A call's span runs from its opening parenthesis to just past the closing one: columns 7 to 20,
  // while the name foo starts at column 4.
  EXPECT_EQ(std::tie(foo.line, foo.column, foo.end_line, foo.end_column), std::make_tuple(2, 7, 2, 20));
  const auto passes = a.edges("PASSES_ARGUMENT", foo.id);
  // Three arguments give two edges, because x + 1 has no node of its own that an edge could point
  // to.
  ASSERT_EQ(passes.size(), 2u);
  EXPECT_EQ(passes[0]->dst, a.node("REFERENCE", "a").id);
  EXPECT_EQ(passes[0]->metadata, (nlohmann::json{{"index", 0}}));
  EXPECT_EQ(passes[1]->metadata, (nlohmann::json{{"index", 1}}));
  // The callee is recorded twice, as a CALL and as a REFERENCE, and both carry the failed lookup.
  EXPECT_EQ(a.node("REFERENCE", "foo").metadata["resolved"], false);
  EXPECT_FALSE(a.node("CALL", "Foo::new").metadata.contains("resolved"));  // no CALLS lookup
  // The parenthesised callee (self.f) is not a plain path, so the call gets the placeholder name.
  EXPECT_EQ(a.nodes("CALL", "<expr>").size(), 1u);

  const auto pushes = a.nodes("CALL", "push");
  ASSERT_EQ(pushes.size(), 2u);
  // The receiver is "items" in both calls; selfField is what tells self.items from other.items.
  // The whole-object comparison also shows that a method call records no "resolved" key.
  EXPECT_EQ(pushes[0]->metadata,
            (nlohmann::json{{"method", true}, {"receiver", "items"}, {"selfField", true}, {"builtin", true}}));
  EXPECT_FALSE(pushes[1]->metadata.contains("selfField"));
  EXPECT_TRUE(a.has_edge("READS_FROM", pushes[0]->id, a.nodes("PROPERTY_ACCESS", "items")[0]->id));

  const auto vecs = a.nodes("CALL", "vec");
  ASSERT_EQ(vecs.size(), 2u);
  // Standard-library names are marked: they are no unresolved symbols.
  EXPECT_EQ(vecs[0]->metadata, (nlohmann::json{{"method", false}, {"macro", true}, {"builtin", true}}));
  EXPECT_EQ(a.edges("PASSES_ARGUMENT", vecs[0]->id).size(), 2u);
  // The repeat form with a semicolon is not taken as an argument list: it passes nothing, and its
  // 0 and 4 are not walked, as the missing literal shows.
  EXPECT_TRUE(a.edges("PASSES_ARGUMENT", vecs[1]->id).empty());
  EXPECT_TRUE(a.nodes("LITERAL", "0").empty());
  // Macro arguments keep the positions they have in the file.
  const auto printed = a.edges("PASSES_ARGUMENT", a.node("CALL", "println").id);
  ASSERT_EQ(printed.size(), 2u);
  const analyzer::GraphNode& format = a.node("LITERAL", "{}");
  EXPECT_EQ(printed[0]->dst, format.id);
  // The literal's span includes the quotes, so the two characters {} take columns 37 to 41.
  EXPECT_EQ(std::tie(format.line, format.column, format.end_column), std::make_tuple(5, 37, 41));
  EXPECT_EQ(printed[1]->dst, a.node("REFERENCE", "w").id);
}

// A pattern declares one node for each name it binds. Parameters and let share these rules, with
// the type annotation taken from the whole pattern, not from the part that a name matches.
TEST(RustPatterns, LetBindingsAndParameters) {
  testing::Analysed a = analyse(
      "fn f(&mut self, (a, b): Pair, mut c: String, d: [u8; 2]) {\n"
      "    let x: u32 = 5;\n"
      "    let mut v = Vec::new();\n"
      "    let (p, q): (u8, u16) = pair;\n"
      "    let _ = g(); let (_, ..) = t;\n"
      "    let Option::None = x else { return };\n"
      "    let None = x else { return };\n"
      "    let S { ref mut m, n: k, .. } = s;\n"
      "}\n");
  const analyzer::GraphNode& self = a.node("PARAMETER", "self");
  EXPECT_EQ(self.id, "src/lib.rs->PARAMETER->self[in:" + kFn + "]");
  EXPECT_EQ(self.metadata, (nlohmann::json{{"mutable", true}, {"reference", true}}));
  for (const char* name : {"a", "b"}) {
    // Both names carry Pair, the type of the whole tuple pattern.
    EXPECT_EQ(a.node("PARAMETER", name).metadata,
              (nlohmann::json{{"kind", "param"}, {"mutable", false}, {"typeAnnotation", "Pair"}}));
  }
  EXPECT_EQ(a.node("PARAMETER", "c").metadata["mutable"], true);
  EXPECT_FALSE(a.node("PARAMETER", "d").metadata.contains("typeAnnotation"));
  // Parameters are declared where the function is.
  EXPECT_TRUE(a.has_edge("DECLARES", "MODULE#src/lib.rs", self.id));

  const analyzer::GraphNode& x = a.node("VARIABLE", "x");
  EXPECT_EQ(x.metadata, (nlohmann::json{{"kind", "let"}, {"mutable", false}, {"typeAnnotation", "u32"}}));
  EXPECT_TRUE(a.has_edge("ASSIGNED_FROM", x.id, a.node("LITERAL", "5").id));
  const analyzer::GraphNode& v = a.node("VARIABLE", "v");
  EXPECT_EQ(v.metadata["mutable"], true);
  EXPECT_TRUE(a.has_edge("ASSIGNED_FROM", v.id, a.node("CALL", "Vec::new").id));
  // The annotation (u8, u16) is a tuple type and has no text, so neither p nor q gets one.
  EXPECT_FALSE(a.node("VARIABLE", "p").metadata.contains("typeAnnotation"));
  EXPECT_TRUE(a.has_edge("ASSIGNED_FROM", a.node("VARIABLE", "q").id, a.node("REFERENCE", "pair").id));
  // The wildcard binds no name, so no variable can be assigned from g, though the call itself is
  // still a node.
  EXPECT_TRUE(a.edges("ASSIGNED_FROM", "", a.node("CALL", "g").id).empty());
  // Without name resolution a lone identifier in a pattern looks like a binding, so None becomes a
  // variable. Option::None is a path and is instead the unhandled pattern behind the one warning
  // below.
  EXPECT_EQ(a.node("VARIABLE", "None").metadata["kind"], "let");
  // The mut in "ref mut m" counts as mutable. In "n: k" the bound name is k, and n is just the
  // field.
  EXPECT_EQ(a.node("VARIABLE", "m").metadata["mutable"], true);
  EXPECT_EQ(a.nodes("VARIABLE", "k").size(), 1u);
  EXPECT_EQ(a.nodes("VARIABLE").size(), 7u);  // x v p q None m k
  // An unhandled pattern is skipped with a warning and does not stop the walk: m and k come from a
  // later line and are still declared.
  ASSERT_EQ(a.warnings.size(), 1u);
  EXPECT_EQ(a.warnings[0],
            "rust_analyzer: unhandled Pat variant in src/lib.rs \xE2\x80\x94 skipping (graph for this "
            "file will be partial)");
}

TEST(RustPositions, ColumnsCountCharacters) {
  const Analysed a = analyse("fn f() { let s = \"\xC3\xA9\xC3\xA9\"; g(s); }\n");
  // "éé" is 4 bytes but 2 characters: g( starts at character 24.
  const analyzer::GraphNode& call = a.node("CALL", "g");
  // The span starts at the parenthesis, character 24. Counted in bytes it would start at 26, two
  // more for the second byte of each é.
  EXPECT_EQ(std::tie(call.line, call.column, call.end_column), std::make_tuple(1, 24, 27));
  const analyzer::GraphNode& literal = a.node("LITERAL", "\xC3\xA9\xC3\xA9");
  // Two quotes and two characters make 4; in bytes the span would be 6.
  EXPECT_EQ(literal.end_column - literal.column, 4);
}

TEST(RustPositions, ALineHintNeverChangesThePosition) {
  // Lines of plain and multi-byte text, an empty line, a last line without
  // a newline; offsets past the end count as the end.
  const std::string text = "ab\nc\xC3\xA9" "d\n\nxyz";
  const LineIndex lines(text);
  const std::pair<size_t, Position> known[] = {
      {0, {1, 0}}, {2, {1, 2}}, {3, {2, 0}}, {6, {2, 2}}, {7, {2, 3}},
      {8, {3, 0}}, {9, {4, 0}}, {12, {4, 3}}, {40, {4, 3}}};
  for (const auto& [offset, position] : known) EXPECT_EQ(lines.position(offset), position) << offset;
  // Any order of asking, with any starting hint, gives the positions above.
  std::vector<size_t> order;
  // This runs one past the text's size, so the clamped end is asked for too, as is offset 5,
  // inside the é.
  for (size_t offset = 0; offset <= text.size() + 1; ++offset) order.push_back(offset);
  std::vector<size_t> backwards(order.rbegin(), order.rend());
  std::vector<size_t> strided;
  for (size_t start = 0; start < 3; ++start) {
    // Steps of three from three starts visit each offset once, with jumps forward and then back
    // near the beginning: 0, 3, 6, 9, 12, 1, 4 and so on.
    for (size_t offset = start; offset < order.size(); offset += 3) strided.push_back(offset);
  }
  for (const std::vector<size_t>* asked : {&order, &backwards, &strided}) {
    // The text has four lines, so 1000 is a hint far outside the index and must be tolerated.
    for (size_t first_hint : {size_t{0}, size_t{2}, size_t{1000}}) {
      // The hint is kept for the whole run, so whatever one lookup leaves in it is handed to the
      // next.
      size_t hint = first_hint;
      for (size_t offset : *asked) EXPECT_EQ(lines.position(offset, hint), lines.position(offset)) << offset;
    }
  }
}

TEST(RustNesting, TenThousandLevelsGiveAResult) {
  // This depth is meant to exceed what a walk with one native call frame per level can be relied
  // on to survive; a failure may show as a crash and not as a failed expectation.
  constexpr int kDepth = 10000;
  std::string blocks = "fn f() { ";
  std::string parens = "fn g() { let x = ";
  for (int i = 0; i < kDepth; ++i) {
    blocks += "{ ";
    parens += "(";
  }
  blocks += "a";
  parens += "b";
  for (int i = 0; i < kDepth; ++i) {
    blocks += " }";
    parens += ")";
  }
  blocks += " }\n";
  parens += "; }\n";
  const Analysed a = analyse(blocks + parens);
  EXPECT_EQ(a.nodes("REFERENCE", "a").size(), 1u);
  // Parentheses leave no nodes behind, so x is assigned directly from b through all ten thousand
  // of them.
  EXPECT_TRUE(a.has_edge("ASSIGNED_FROM", a.node("VARIABLE", "x").id, a.node("REFERENCE", "b").id));
}

// Definitions whose ids would be equal are told apart: nothing is lost.
TEST(RustIds, DefinitionsOfEqualIdsAreAllKept) {
  const Analysed a = analyse(
      "struct S;\n"
      "impl Add for S { fn add(self) {} }\n"
      "impl Add<&S> for S { fn add(self) {} }\n"
      "#[cfg(unix)] fn os() { unix_only(); }\n"
      "#[cfg(windows)] fn os() { windows_only(); }\n");
  const auto blocks = a.nodes("IMPL_BLOCK");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->id, "src/lib.rs->IMPL_BLOCK->S[in:Add]");
  // Generic arguments of the trait are not part of the id, so Add and Add<&S> collide and the
  // second block gets an ordinal. It joins the existing bracket after a comma; an id without a
  // bracket, like that of os below, gets one of its own.
  EXPECT_EQ(blocks[1]->id, "src/lib.rs->IMPL_BLOCK->S[in:Add,n:2]");
  const auto adds = a.nodes("FUNCTION", "add");
  ASSERT_EQ(adds.size(), 2u);
  // The methods need no ordinal of their own to differ, as each id embeds that of its block.
  EXPECT_NE(adds[0]->id, adds[1]->id);
  EXPECT_TRUE(a.has_edge("HAS_METHOD", blocks[1]->id, adds[1]->id));
  const auto variants = a.nodes("FUNCTION", "os");
  // The cfg attributes are not evaluated: both variants are kept, whatever the platform.
  ASSERT_EQ(variants.size(), 2u);
  EXPECT_EQ(variants[0]->id, "src/lib.rs->FUNCTION->os");
  EXPECT_EQ(variants[1]->id, "src/lib.rs->FUNCTION->os[n:2]");
  // Each variant's call is inside it and contained by it.
  const analyzer::GraphNode& windows = a.node("CALL", "windows_only");
  EXPECT_NE(windows.id.find("[in:src/lib.rs->FUNCTION->os[n:2],h:"), std::string::npos) << windows.id;
  EXPECT_TRUE(a.has_edge("CONTAINS", variants[1]->id, windows.id));
}

TEST(RustIds, FiveThousandEqualStatementsLoseNothing) {
  std::string source = "fn f() {\n  let mut a = 0;\n";
  constexpr size_t kLines = 5000;
  // Each line yields one reference to a and one literal 1, at the same columns and in the same
  // function, so the line number is all that sets them apart.
  for (size_t i = 0; i < kLines; ++i) source += "  a += 1;\n";
  source += "}\n";
  const Analysed a = analyse(source);
  for (const char* type : {"REFERENCE", "LITERAL"}) {
    std::set<std::string> ids;
    size_t count = 0;
    for (const analyzer::GraphNode& node : a.analysis.nodes) {
      if (node.type != type || node.line < 3) continue;
      ++count;
      ids.insert(node.id);
    }
    // The count shows that no node was dropped, and the set below that no two of them share an id;
    // either check alone would miss one of these losses.
    EXPECT_EQ(count, kLines) << type;
    EXPECT_EQ(ids.size(), kLines) << type;
  }
  // Every reference still reads from the binding.
  const std::string binding = a.node("VARIABLE", "a").id;
  size_t reads = 0;
  // The comparison adds 0 or 1, so edges to other targets are not counted.
  for (const analyzer::GraphEdge* e : a.edges("READS_FROM")) reads += e->dst == binding;
  EXPECT_EQ(reads, kLines);
}

}  // namespace
}  // namespace tessary::rust_analyzer
