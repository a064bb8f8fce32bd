// The Python front-end's trees: every statement and expression kind,
// constants, parameters, patterns, type parameters, positions, the JSON
// text itself, the failure texts, reading files, deep nesting and
// concurrent use.
//
// Expected trees are written without their "span" objects (positions have
// their own tests), with short forms expanded by `expand`: L:x, S:x and D:x
// are the Name x read, stored and deleted; I:n the Constant integer n;
// ARG:a the Arg a without annotation; NOARGS the empty Arguments.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "python_parser/python_parser.h"

namespace tessary::python_parser {
namespace {

using nlohmann::json;

json expand(const std::string& text) {
  std::string out = std::regex_replace(
      text, std::regex(R"(\bL:([A-Za-z_][A-Za-z0-9_]*))"), R"({"type":"Name","id":"$1","ctx":"Load"})");
  out = std::regex_replace(out, std::regex(R"(\bS:([A-Za-z_][A-Za-z0-9_]*))"),
                           R"({"type":"Name","id":"$1","ctx":"Store"})");
  out = std::regex_replace(out, std::regex(R"(\bD:([A-Za-z_][A-Za-z0-9_]*))"),
                           R"({"type":"Name","id":"$1","ctx":"Del"})");
  out = std::regex_replace(out, std::regex(R"(\bI:(-?[0-9]+))"), R"({"type":"Constant","value":"$1","kind":null})");
  out = std::regex_replace(out, std::regex(R"(\bARG:([A-Za-z_][A-Za-z0-9_]*))"),
                           R"({"type":"Arg","arg":"$1","annotation":null,"type_comment":null})");
  out = std::regex_replace(out, std::regex(R"(\bNOARGS\b)"),
                           R"({"type":"Arguments","posonlyargs":[],"args":[],"vararg":null,"kwonlyargs":[],"kwarg":null})");
  return json::parse(out);
}

// The tree of `source` as JSON, or the error text as a JSON string.
json tree_of(const std::string& source) {
  auto text = module_to_json(source, "t.py");
  if (!text.ok()) return json(text.error().display());
  return json::parse(text.value());
}

json without_spans(json value) {
  if (value.is_object()) {
    value.erase("span");
    for (auto& [key, item] : value.items()) item = without_spans(item);
  } else if (value.is_array()) {
    for (auto& item : value) item = without_spans(item);
  }
  return value;
}

struct TreeCase {
  std::string source;
  std::string pointer;   // where in the module's tree
  std::string expected;  // without spans, short forms allowed
};

void expect_trees(const std::vector<TreeCase>& cases) {
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.source);
    const json tree = tree_of(c.source + "\n");
    ASSERT_TRUE(tree.is_object()) << tree;
    const json::json_pointer pointer(c.pointer);
    ASSERT_TRUE(tree.contains(pointer)) << tree;
    EXPECT_EQ(without_spans(tree.at(pointer)), expand(c.expected));
  }
}

TEST(PythonStatements, EveryKind) {
  expect_trees({
      {"def f(a, b=1) -> int:\n    return a", "/body/0",
       R"({"type":"FunctionDef","name":"f","args":{"type":"Arguments","posonlyargs":[],"args":[{"type":"ArgWithDefault","arg":ARG:a,"default":null},{"type":"ArgWithDefault","arg":ARG:b,"default":I:1}],"vararg":null,"kwonlyargs":[],"kwarg":null},"body":[{"type":"Return","value":L:a}],"decorator_list":[],"returns":L:int,"type_comment":null,"type_params":[]})"},
      {"async def f():\n    pass", "/body/0",
       R"({"type":"AsyncFunctionDef","name":"f","args":NOARGS,"body":[{"type":"Pass"}],"decorator_list":[],"returns":null,"type_comment":null,"type_params":[]})"},
      {"@d\nclass C(B, metaclass=M):\n    pass", "/body/0",
       R"({"type":"ClassDef","name":"C","bases":[L:B],"keywords":[{"type":"Keyword","arg":"metaclass","value":L:M}],"body":[{"type":"Pass"}],"decorator_list":[L:d],"type_params":[]})"},
      {"return", "/body/0",
       R"({"type":"Return","value":null})"},
      {"del x, y[0]", "/body/0",
       R"({"type":"Delete","targets":[D:x,{"type":"Subscript","value":L:y,"slice":I:0,"ctx":"Del"}]})"},
      {"x = y = 1", "/body/0",
       R"({"type":"Assign","targets":[S:x,S:y],"value":I:1,"type_comment":null})"},
      {"x += 1", "/body/0",
       R"({"type":"AugAssign","target":S:x,"op":"Add","value":I:1})"},
      {"x: int", "/body/0",
       R"({"type":"AnnAssign","target":S:x,"annotation":L:int,"value":null,"simple":true})"},
      {"self.x: int = 0", "/body/0",
       R"({"type":"AnnAssign","target":{"type":"Attribute","value":L:self,"attr":"x","ctx":"Store"},"annotation":L:int,"value":I:0,"simple":false})"},
      {"for a, b in c:\n    pass\nelse:\n    pass", "/body/0",
       R"({"type":"For","target":{"type":"Tuple","elts":[S:a,S:b],"ctx":"Store"},"iter":L:c,"body":[{"type":"Pass"}],"orelse":[{"type":"Pass"}],"type_comment":null})"},
      {"async def f():\n    async for a in b: pass", "/body/0/body/0",
       R"({"type":"AsyncFor","target":S:a,"iter":L:b,"body":[{"type":"Pass"}],"orelse":[],"type_comment":null})"},
      {"while x:\n    break\nelse:\n    continue", "/body/0",
       R"({"type":"While","test":L:x,"body":[{"type":"Break"}],"orelse":[{"type":"Continue"}]})"},
      {"if a:\n    pass\nelif b:\n    pass\nelse:\n    pass", "/body/0",
       R"({"type":"If","test":L:a,"body":[{"type":"Pass"}],"orelse":[{"type":"If","test":L:b,"body":[{"type":"Pass"}],"orelse":[{"type":"Pass"}]}]})"},
      {"with a as b, c:\n    pass", "/body/0",
       R"({"type":"With","items":[{"type":"WithItem","context_expr":L:a,"optional_vars":S:b},{"type":"WithItem","context_expr":L:c,"optional_vars":null}],"body":[{"type":"Pass"}],"type_comment":null})"},
      {"async def f():\n    async with a: pass", "/body/0/body/0",
       R"({"type":"AsyncWith","items":[{"type":"WithItem","context_expr":L:a,"optional_vars":null}],"body":[{"type":"Pass"}],"type_comment":null})"},
      {"match x:\n    case 1 if y:\n        pass\n    case _:\n        pass", "/body/0",
       R"({"type":"Match","subject":L:x,"cases":[{"type":"MatchCase","pattern":{"type":"MatchValue","value":I:1},"guard":L:y,"body":[{"type":"Pass"}]},{"type":"MatchCase","pattern":{"type":"MatchAs","pattern":null,"name":null},"guard":null,"body":[{"type":"Pass"}]}]})"},
      {"raise E from F", "/body/0",
       R"({"type":"Raise","exc":L:E,"cause":L:F})"},
      {"try:\n    pass\nexcept E as e:\n    pass\nexcept:\n    pass\nelse:\n    pass\nfinally:\n    pass", "/body/0",
       R"({"type":"Try","body":[{"type":"Pass"}],"handlers":[{"type":"ExceptHandler","exc_type":L:E,"name":"e","body":[{"type":"Pass"}]},{"type":"ExceptHandler","exc_type":null,"name":null,"body":[{"type":"Pass"}]}],"orelse":[{"type":"Pass"}],"finalbody":[{"type":"Pass"}]})"},
      {"try:\n    pass\nexcept* E:\n    pass", "/body/0",
       R"({"type":"TryStar","body":[{"type":"Pass"}],"handlers":[{"type":"ExceptHandler","exc_type":L:E,"name":null,"body":[{"type":"Pass"}]}],"orelse":[],"finalbody":[]})"},
      {"assert x, \"m\"", "/body/0",
       R"({"type":"Assert","test":L:x,"msg":{"type":"Constant","value":"m","kind":null}})"},
      {"import a.b as c, d", "/body/0",
       R"({"type":"Import","names":[{"type":"Alias","name":"a.b","asname":"c"},{"type":"Alias","name":"d","asname":null}]})"},
      {"from .a import b as c, d", "/body/0",
       R"({"type":"ImportFrom","module":"a","names":[{"type":"Alias","name":"b","asname":"c"},{"type":"Alias","name":"d","asname":null}],"level":1})"},
      {"from . import x", "/body/0",
       R"({"type":"ImportFrom","module":null,"names":[{"type":"Alias","name":"x","asname":null}],"level":1})"},
      {"global x, y", "/body/0",
       R"({"type":"Global","names":["x","y"]})"},
      {"nonlocal x", "/body/0",
       R"({"type":"Nonlocal","names":["x"]})"},
      {"f(x)", "/body/0",
       R"({"type":"ExprStmt","value":{"type":"Call","func":L:f,"args":[L:x],"keywords":[]}})"},
      {"pass", "/body/0",
       R"({"type":"Pass"})"},
      // Statements the grammar reads in other ways than Python.
      {"print >>f, x", "/body/0",
       R"({"type":"ExprStmt","value":{"type":"Tuple","elts":[{"type":"BinOp","left":L:print,"op":"RShift","right":L:f},L:x],"ctx":"Load"}})"},
      {"type(x).y = 1", "/body/0",
       R"({"type":"Assign","targets":[{"type":"Attribute","value":{"type":"Call","func":L:type,"args":[L:x],"keywords":[]},"attr":"y","ctx":"Store"}],"value":I:1,"type_comment":null})"},
      {"(a) = [b, *c] = d", "/body/0",
       R"({"type":"Assign","targets":[S:a,{"type":"List","elts":[S:b,{"type":"Starred","value":S:c,"ctx":"Store"}],"ctx":"Store"}],"value":L:d,"type_comment":null})"},
      {"with (a as b, c):\n    pass", "/body/0/items",
       R"([{"type":"WithItem","context_expr":L:a,"optional_vars":S:b},{"type":"WithItem","context_expr":L:c,"optional_vars":null}])"},
  });
}

TEST(PythonExpressions, EveryKind) {
  expect_trees({
      {"a or b or (c or d)", "/body/0/value",
       R"({"type":"BoolOp","op":"Or","values":[L:a,L:b,{"type":"BoolOp","op":"Or","values":[L:c,L:d]}]})"},
      {"(x := 1)", "/body/0/value",
       R"({"type":"NamedExpr","target":S:x,"value":I:1})"},
      {"a - b * c", "/body/0/value",
       R"({"type":"BinOp","left":L:a,"op":"Sub","right":{"type":"BinOp","left":L:b,"op":"Mult","right":L:c}})"},
      {"not -x", "/body/0/value",
       R"({"type":"UnaryOp","op":"Not","operand":{"type":"UnaryOp","op":"USub","operand":L:x}})"},
      {"lambda x, *, y=1: x", "/body/0/value",
       R"({"type":"Lambda","args":{"type":"Arguments","posonlyargs":[],"args":[{"type":"ArgWithDefault","arg":ARG:x,"default":null}],"vararg":null,"kwonlyargs":[{"type":"ArgWithDefault","arg":ARG:y,"default":I:1}],"kwarg":null},"body":L:x})"},
      {"a if b else c", "/body/0/value",
       R"({"type":"IfExp","test":L:b,"body":L:a,"orelse":L:c})"},
      {"{**a, \"k\": 1}", "/body/0/value",
       R"({"type":"Dict","keys":[null,{"type":"Constant","value":"k","kind":null}],"values":[L:a,I:1]})"},
      {"{1, *s}", "/body/0/value",
       R"({"type":"Set","elts":[I:1,{"type":"Starred","value":L:s,"ctx":"Load"}]})"},
      {"[x for x in y if x if z]", "/body/0/value",
       R"({"type":"ListComp","elt":L:x,"generators":[{"type":"Comprehension","target":S:x,"iter":L:y,"ifs":[L:x,L:z],"is_async":false}]})"},
      {"{x async for x in y}", "/body/0/value",
       R"({"type":"SetComp","elt":L:x,"generators":[{"type":"Comprehension","target":S:x,"iter":L:y,"ifs":[],"is_async":true}]})"},
      {"{k: v for k, v in d}", "/body/0/value",
       R"({"type":"DictComp","key":L:k,"value":L:v,"generators":[{"type":"Comprehension","target":{"type":"Tuple","elts":[S:k,S:v],"ctx":"Store"},"iter":L:d,"ifs":[],"is_async":false}]})"},
      {"(x for x in y)", "/body/0/value",
       R"({"type":"GeneratorExp","elt":L:x,"generators":[{"type":"Comprehension","target":S:x,"iter":L:y,"ifs":[],"is_async":false}]})"},
      {"async def f():\n    await x", "/body/0/body/0/value",
       R"({"type":"Await","value":L:x})"},
      {"def f():\n    yield", "/body/0/body/0/value",
       R"({"type":"Yield","value":null})"},
      {"def f():\n    yield from x", "/body/0/body/0/value",
       R"({"type":"YieldFrom","value":L:x})"},
      {"a < b <= c is not d not in e", "/body/0/value",
       R"({"type":"Compare","left":L:a,"ops":["Lt","LtE","IsNot","NotIn"],"comparators":[L:b,L:c,L:d,L:e]})"},
      {"f(*a, k=1, **kw)", "/body/0/value",
       R"({"type":"Call","func":L:f,"args":[{"type":"Starred","value":L:a,"ctx":"Load"}],"keywords":[{"type":"Keyword","arg":"k","value":I:1},{"type":"Keyword","arg":null,"value":L:kw}]})"},
      {"f\"{x!r:>10}\"", "/body/0/value",
       R"({"type":"JoinedStr","values":[{"type":"FormattedValue","value":L:x,"conversion":"r","format_spec":{"type":"JoinedStr","values":[{"type":"Constant","value":">10","kind":null}]}}]})"},
      {"f\"a{b}c{d=}\"", "/body/0/value",
       R"({"type":"JoinedStr","values":[{"type":"Constant","value":"a","kind":null},{"type":"FormattedValue","value":L:b,"conversion":-1,"format_spec":null},{"type":"Constant","value":"cd=","kind":null},{"type":"FormattedValue","value":L:d,"conversion":"r","format_spec":null}]})"},
      {"u\"text\"", "/body/0/value",
       R"({"type":"Constant","value":"text","kind":"u"})"},
      {"a.b.c", "/body/0/value",
       R"({"type":"Attribute","value":{"type":"Attribute","value":L:a,"attr":"b","ctx":"Load"},"attr":"c","ctx":"Load"})"},
      {"x[1:2, ::3]", "/body/0/value",
       R"({"type":"Subscript","value":L:x,"slice":{"type":"Tuple","elts":[{"type":"Slice","lower":I:1,"upper":I:2,"step":null},{"type":"Slice","lower":null,"upper":null,"step":I:3}],"ctx":"Load"},"ctx":"Load"})"},
      {"x = *a, b", "/body/0/value",
       R"({"type":"Tuple","elts":[{"type":"Starred","value":L:a,"ctx":"Load"},L:b],"ctx":"Load"})"},
      {"x", "/body/0/value",
       R"(L:x)"},
      {"[a, *b]", "/body/0/value",
       R"({"type":"List","elts":[L:a,{"type":"Starred","value":L:b,"ctx":"Load"}],"ctx":"Load"})"},
      {"(a,)", "/body/0/value",
       R"({"type":"Tuple","elts":[L:a],"ctx":"Load"})"},
      {"x[::]", "/body/0/value",
       R"({"type":"Subscript","value":L:x,"slice":{"type":"Slice","lower":null,"upper":null,"step":null},"ctx":"Load"})"},
      // Operator precedence the grammar groups differently.
      {"a ^ b & c", "/body/0/value",
       R"({"type":"BinOp","left":L:a,"op":"BitXor","right":{"type":"BinOp","left":L:b,"op":"BitAnd","right":L:c}})"},
      {"a ** b ** c", "/body/0/value",
       R"({"type":"BinOp","left":L:a,"op":"Pow","right":{"type":"BinOp","left":L:b,"op":"Pow","right":L:c}})"},
      {"x: a | b | c", "/body/0/annotation",
       R"({"type":"BinOp","left":{"type":"BinOp","left":L:a,"op":"BitOr","right":L:b},"op":"BitOr","right":L:c})"},
      {"f(*a.b())", "/body/0/value/args",
       R"([{"type":"Starred","value":{"type":"Call","func":{"type":"Attribute","value":L:a,"attr":"b","ctx":"Load"},"args":[],"keywords":[]},"ctx":"Load"}])"},
      {"x[*a]", "/body/0/value/slice",
       R"({"type":"Tuple","elts":[{"type":"Starred","value":L:a,"ctx":"Load"}],"ctx":"Load"})"},
      {"f\"{x:=10}\"", "/body/0/value/values/0",
       R"({"type":"FormattedValue","value":L:x,"conversion":-1,"format_spec":{"type":"JoinedStr","values":[{"type":"Constant","value":"=10","kind":null}]}})"},
      {"del x, y.z", "/body/0/targets",
       R"([D:x,{"type":"Attribute","value":L:y,"attr":"z","ctx":"Del"}])"},
  });
}

TEST(PythonConstants, Values) {
  struct Case {
    std::string source;
    std::string value;  // the JSON of the Constant's "value"
  };
  for (const Case& c : std::vector<Case>{
           {"42", R"("42")"},
           {"1234567890123456789012345678901234567890", R"("1234567890123456789012345678901234567890")"},
           {"0x_ff", R"("255")"},
           {"0o17", R"("15")"},
           {"0b101", R"("5")"},
           {"0xffffffffffffffffffffffffffffffff", R"("340282366920938463463374607431768211455")"},
           {"1_000", R"("1000")"},
           {"1.5", "1.5"},
           {"1e999", "null"},
           {"1e-400", "0.0"},
           {"2j", R"({"real":0.0,"imag":2.0})"},
           {"1.5e999j", R"({"real":0.0,"imag":null})"},
           {"b\"AB\"", "[65,66]"},
           {"b\"\"", "[]"},
           {R"(b"\xff\0")", "[255,0]"},
           {R"(b"\777")", "[255]"},
           {"None", "null"},
           {"True", "true"},
           {"False", "false"},
           {"...", R"("...")"},
           {"\"...\"", R"("...")"},
           {R"("a" 'b' """c""")", R"("abc")"},
           {R"("\x41\101\N{BULLET}\N{latin small letter a}\N{LINE FEED}\u00e9\U0001F600")",
            R"("AA\u2022a\n\u00e9\ud83d\ude00")"},
           {R"("\n\t\\\'\"\a\b\f\v\777")", R"("\n\t\\'\"\u0007\b\f\u000b\u01ff")"},
           {R"("\d\
x")", R"("\\dx")"},
           {R"(r"\n\"")", R"("\\n\\\"")"},
           {"\"\xc3\xa9\"", R"("\u00e9")"},
           {"'''a\r\nb\rc'''", R"("a\nb\nc")"},
       }) {
    SCOPED_TRACE(c.source);
    const json tree = tree_of(c.source + "\n");
    ASSERT_TRUE(tree.is_object()) << tree;
    EXPECT_EQ(tree.at("body").at(0).at("value").at("value"), json::parse(c.value));
  }
}

TEST(PythonConstants, KindMarker) {
  struct Case {
    std::string source;
    json kind;
  };
  for (const Case& c : std::vector<Case>{
           {"u'x'", "u"}, {"U'x'", nullptr}, {"u'x' 'y'", "u"}, {"'x' u'y'", nullptr}, {"'x'", nullptr}, {"42", nullptr}}) {
    SCOPED_TRACE(c.source);
    const json tree = tree_of(c.source);
    ASSERT_TRUE(tree.is_object()) << tree;
    const json& constant = tree.at("body").at(0).at("value");
    ASSERT_TRUE(constant.contains("kind"));
    EXPECT_EQ(constant.at("kind"), c.kind);
  }
}

TEST(PythonRecords, ParametersKeywordsAndComprehensions) {
  expect_trees({
      {"def f(a, /, b=1, *args, c, d=2, **kw): pass", "/body/0/args",
       R"({"type":"Arguments","posonlyargs":[{"type":"ArgWithDefault","arg":ARG:a,"default":null}],"args":[{"type":"ArgWithDefault","arg":ARG:b,"default":I:1}],"vararg":ARG:args,"kwonlyargs":[{"type":"ArgWithDefault","arg":ARG:c,"default":null},{"type":"ArgWithDefault","arg":ARG:d,"default":I:2}],"kwarg":ARG:kw})"},
      {"def f(): pass", "/body/0/args", "NOARGS"},
      {"def f(a: int, *args: str, **kw: bool): pass", "/body/0/args",
       R"({"type":"Arguments","posonlyargs":[],"args":[{"type":"ArgWithDefault","arg":{"type":"Arg","arg":"a","annotation":L:int,"type_comment":null},"default":null}],"vararg":{"type":"Arg","arg":"args","annotation":L:str,"type_comment":null},"kwonlyargs":[],"kwarg":{"type":"Arg","arg":"kw","annotation":L:bool,"type_comment":null}})"},
      {"lambda *, x: x", "/body/0/value/args",
       R"({"type":"Arguments","posonlyargs":[],"args":[],"vararg":null,"kwonlyargs":[{"type":"ArgWithDefault","arg":ARG:x,"default":null}],"kwarg":null})"},
      {"lambda: 0", "/body/0/value/args", "NOARGS"},
      {"f(x=1, **d)", "/body/0/value/keywords",
       R"([{"type":"Keyword","arg":"x","value":I:1},{"type":"Keyword","arg":null,"value":L:d}])"},
      {"[y async for x in a if b for y in x]", "/body/0/value/generators",
       R"([{"type":"Comprehension","target":S:x,"iter":L:a,"ifs":[L:b],"is_async":true},{"type":"Comprehension","target":S:y,"iter":L:x,"ifs":[],"is_async":false}])"},
  });
}

TEST(PythonRecords, Patterns) {
  const std::string head = "match x:\n case ";
  std::vector<TreeCase> cases;
  for (auto [pattern, expected] : std::vector<std::pair<std::string, std::string>>{
           {"None", R"({"type":"MatchSingleton","value":null})"},
           {"True", R"({"type":"MatchSingleton","value":true})"},
           {"1", R"({"type":"MatchValue","value":I:1})"},
           {"-1.5", R"({"type":"MatchValue","value":{"type":"UnaryOp","op":"USub","operand":{"type":"Constant","value":1.5,"kind":null}}})"},
           {"1 + 2j", R"({"type":"MatchValue","value":{"type":"BinOp","left":I:1,"op":"Add","right":{"type":"Constant","value":{"real":0.0,"imag":2.0},"kind":null}}})"},
           {"a.b", R"({"type":"MatchValue","value":{"type":"Attribute","value":L:a,"attr":"b","ctx":"Load"}})"},
           {"_", R"({"type":"MatchAs","pattern":null,"name":null})"},
           {"n", R"({"type":"MatchAs","pattern":null,"name":"n"})"},
           {"(n)", R"({"type":"MatchAs","pattern":null,"name":"n"})"},
           {"1 | 2 as n", R"({"type":"MatchAs","pattern":{"type":"MatchOr","patterns":[{"type":"MatchValue","value":I:1},{"type":"MatchValue","value":I:2}]},"name":"n"})"},
           {"[a, *rest]", R"({"type":"MatchSequence","patterns":[{"type":"MatchAs","pattern":null,"name":"a"},{"type":"MatchStar","name":"rest"}]})"},
           {"(a, *_)", R"({"type":"MatchSequence","patterns":[{"type":"MatchAs","pattern":null,"name":"a"},{"type":"MatchStar","name":null}]})"},
           {"1, *r", R"({"type":"MatchSequence","patterns":[{"type":"MatchValue","value":I:1},{"type":"MatchStar","name":"r"}]})"},
           {R"({"k": v, **others})", R"({"type":"MatchMapping","keys":[{"type":"Constant","value":"k","kind":null}],"patterns":[{"type":"MatchAs","pattern":null,"name":"v"}],"rest":"others"})"},
           {R"({-1: v})", R"({"type":"MatchMapping","keys":[{"type":"UnaryOp","op":"USub","operand":I:1}],"patterns":[{"type":"MatchAs","pattern":null,"name":"v"}],"rest":null})"},
           {"Point(1, y=2)", R"({"type":"MatchClass","cls":L:Point,"patterns":[{"type":"MatchValue","value":I:1}],"kwd_attrs":["y"],"kwd_patterns":[{"type":"MatchValue","value":I:2}]})"},
       }) {
    cases.push_back({head + pattern + ": pass", "/body/0/cases/0/pattern", expected});
  }
  expect_trees(cases);
}

// Type parameter lists and type aliases (Python 3.12).
TEST(PythonRecords, TypeParameters) {
  expect_trees({
      {"type X = int", "/body/0", R"({"type":"TypeAlias","name":S:X,"type_params":[],"value":L:int})"},
      {"type ListOf[T] = list[T]", "/body/0",
       R"({"type":"TypeAlias","name":S:ListOf,"type_params":[{"type":"TypeVar","name":"T","bound":null}],"value":{"type":"Subscript","value":L:list,"slice":L:T,"ctx":"Load"}})"},
      {"def f[T: int, *Ts, **P](x: T) -> T: pass", "/body/0/type_params",
       R"([{"type":"TypeVar","name":"T","bound":L:int},{"type":"TypeVarTuple","name":"Ts"},{"type":"ParamSpec","name":"P"}])"},
      {"class C[T: (int, str)](Base[T]): pass", "/body/0",
       R"({"type":"ClassDef","name":"C","bases":[{"type":"Subscript","value":L:Base,"slice":L:T,"ctx":"Load"}],"keywords":[],"body":[{"type":"Pass"}],"decorator_list":[],"type_params":[{"type":"TypeVar","name":"T","bound":{"type":"Tuple","elts":[L:int,L:str],"ctx":"Load"}}]})"},
      {"def f(): pass", "/body/0/type_params", "[]"},
  });
}

// [start line, start col, end line, end col] of the node at a pointer.
TEST(PythonSpans, Positions) {
  struct Case {
    std::string source;
    std::string pointer;
    std::vector<int> span;
  };
  for (const Case& c : std::vector<Case>{
           {"", "", {1, 0, 1, 0}},
           {"pass\n", "/body/0", {1, 0, 1, 4}},
           {"pass\n", "", {1, 0, 2, 0}},
           // Columns count bytes: é is two.
           {"\xc3\xa9 = 1\n", "/body/0/targets/0", {1, 0, 1, 2}},
           {"\xc3\xa9 = 1\n", "/body/0/value", {1, 5, 1, 6}},
           // CR LF: lines advance at each LF; the CR is the last byte of its line.
           {"a = 1\r\nb = 2\r\n", "/body/1", {2, 0, 2, 5}},
           {"x = '''a\r\nb'''\r\n", "/body/0", {1, 0, 2, 4}},
           {"a = 1\r\nb = 2\r\n", "", {1, 0, 3, 0}},
           // A lone CR ends a statement but starts no line.
           {"a = 1\rb = 2\r", "/body/1", {1, 6, 1, 11}},
           // A compound statement ends with its last nested statement (or the
           // ";" after it); the If of an elif starts at "elif".
           {"if a:\n    b\nelif c:\n    d; e;\n# done\n", "/body/0", {1, 0, 4, 9}},
           {"if a:\n    b\nelif c:\n    d; e;\n# done\n", "/body/0/orelse/0", {3, 0, 4, 9}},
           {"if a:\n    b\nelif c:\n    d; e;\n# done\n", "/body/0/orelse/0/body/1", {4, 7, 4, 8}},
           // Decorators stand before a definition's range.
           {"@d\ndef f():\n    pass\n", "/body/0", {2, 0, 3, 8}},
           {"@d\ndef f():\n    pass\n", "/body/0/decorator_list/0", {1, 1, 1, 2}},
           {"try:\n    a\nexcept E:\n    b\n", "/body/0/handlers/0", {3, 0, 4, 5}},
           // Parentheses: outside a name's range, inside a tuple's.
           {"(a)\n", "/body/0/value", {1, 1, 1, 2}},
           {"(a)\n", "/body/0", {1, 0, 1, 3}},
           {"(a, b)\n", "/body/0/value", {1, 0, 1, 6}},
           {"a, b,\n", "/body/0/value", {1, 0, 1, 5}},
           {"(a) + b\n", "/body/0/value", {1, 0, 1, 7}},
           // Parameters: the star is outside, the annotation inside, the default outside.
           {"def f(*args: int, b=1): pass\n", "/body/0/args/vararg", {1, 7, 1, 16}},
           {"def f(*args: int, b=1): pass\n", "/body/0/args/kwonlyargs/0/arg", {1, 18, 1, 19}},
           {"f(**kw)\n", "/body/0/value/keywords/0", {1, 2, 1, 6}},
           {"import a.b as c\n", "/body/0/names/0", {1, 7, 1, 15}},
           {"f(x for x in y)\n", "/body/0/value/args/0", {1, 1, 1, 15}},
           {"def f[*Ts](): pass\n", "/body/0/type_params/0", {1, 6, 1, 9}},
           {"type X = int\n", "/body/0/name", {1, 5, 1, 6}},
           {"'a' \\\n'b'\n", "/body/0/value", {1, 0, 2, 3}},
       }) {
    SCOPED_TRACE(c.source + " at " + c.pointer);
    const json tree = tree_of(c.source);
    ASSERT_TRUE(tree.is_object()) << tree;
    const json& span = tree.at(json::json_pointer(c.pointer)).at("span");
    EXPECT_EQ((std::vector<int>{span["start"]["line"], span["start"]["col"], span["end"]["line"], span["end"]["col"]}),
              c.span);
  }
}

TEST(PythonSpans, OnEveryNodeThatHasARange) {
  // Objects with "type" carry "span", except the five records without one.
  const std::vector<std::string> without = {"WithItem", "MatchCase", "Arguments", "ArgWithDefault", "Comprehension"};
  std::ifstream in(PYTHON_SYNTAX_TOUR, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const json tree = tree_of(source);
  ASSERT_TRUE(tree.is_object()) << tree;
  size_t checked = 0;
  std::vector<const json*> stack{&tree};
  while (!stack.empty()) {
    const json& value = *stack.back();
    stack.pop_back();
    if (value.is_object() && value.contains("type") && value["type"].is_string()) {
      const std::string type = value["type"];
      const bool spanless = std::find(without.begin(), without.end(), type) != without.end();
      EXPECT_EQ(value.contains("span"), !spanless) << type;
      ++checked;
    }
    if (value.is_structured()) {
      for (const json& item : value) stack.push_back(&item);
    }
  }
  EXPECT_GT(checked, 1000u);
}

TEST(PythonJsonText, CompactWithKeysInByteOrder) {
  struct Case {
    std::string source;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"pass\n",
            R"({"body":[{"span":{"end":{"col":4,"line":1},"start":{"col":0,"line":1}},"type":"Pass"}],"span":{"end":{"col":0,"line":2},"start":{"col":0,"line":1}},"type":"Module"})"},
           {"", R"({"body":[],"span":{"end":{"col":0,"line":1},"start":{"col":0,"line":1}},"type":"Module"})"},
           {"x = 1",
            R"({"body":[{"span":{"end":{"col":5,"line":1},"start":{"col":0,"line":1}},"targets":[{"ctx":"Store","id":"x","span":{"end":{"col":1,"line":1},"start":{"col":0,"line":1}},"type":"Name"}],"type":"Assign","type_comment":null,"value":{"kind":null,"span":{"end":{"col":5,"line":1},"start":{"col":4,"line":1}},"type":"Constant","value":"1"}}],"span":{"end":{"col":5,"line":1},"start":{"col":0,"line":1}},"type":"Module"})"},
       }) {
    auto text = module_to_json(c.source, "t.py");
    ASSERT_TRUE(text.ok()) << text.error().display();
    EXPECT_EQ(text.value(), c.text);
  }
  // Strings: quote, backslash and control characters escaped, other
  // characters as UTF-8, an unpaired surrogate as \u.
  auto text = module_to_json("'\"\\\\\\n\\x01\\x7f\xc3\xa9\\ud800'", "t.py");
  ASSERT_TRUE(text.ok());
  EXPECT_THAT(text.value(), ::testing::HasSubstr("\"value\":\"\\\"\\\\\\n\\u0001\x7f\xc3\xa9\\ud800\""));
}

TEST(PythonFailures, Texts) {
  struct Case {
    std::string source;
    std::string message;  // after "Parse error in t.py: "
  };
  for (const Case& c : std::vector<Case>{
           {"x = (1,\n", "invalid syntax near 'x' at byte offset 0"},
           {"if x:\n", "expected an indented block at byte offset 5"},
           {"x <> y\n", "invalid syntax at byte offset 2"},
           {"print 'x'\n", "Missing parentheses in call to 'print'. Did you mean print(...)? at byte offset 0"},
           {"exec 'x'\n", "Missing parentheses in call to 'exec' at byte offset 0"},
           {"x = 0777\n", "leading zeros in decimal integer literals are not permitted; use an 0o prefix for octal "
                          "integers at byte offset 4"},
           {"x = 10L\n", "invalid decimal literal at byte offset 6"},
           {"'\\xZ'\n", "truncated \\xXX escape at byte offset 1"},
           {"'\\N{NOT A NAME}'\n", "unknown Unicode character name at byte offset 1"},
           {"b'\xc3\xa9'\n", "bytes can only contain ASCII literal characters at byte offset 2"},
           {"'a' b'b'\n", "cannot mix bytes and nonbytes literals at byte offset 4"},
           {"f\"{x!z}\"\n", "f-string: invalid conversion character at byte offset 4"},
           {"f(a=1, b)\n", "positional argument follows keyword argument at byte offset 7"},
           {"f(**k, *a)\n", "iterable argument unpacking follows keyword argument unpacking at byte offset 7"},
           {"def f(a=1, b): pass\n", "non-default argument follows default argument at byte offset 11"},
           {"def f(*): pass\n", "named arguments must follow bare * at byte offset 8"},
           {"def f(a, /, /): pass\n", "/ may appear only once at byte offset 12"},
           {"try:\n pass\nexcept E:\n pass\nexcept* F:\n pass\n",
            "cannot have both 'except' and 'except*' on the same 'try' at byte offset 27"},
           {"async = 1\n", "invalid syntax at byte offset 0"},
           {"del *a\n", "cannot delete starred at byte offset 4"},
           {"(*a) = 1\n", "cannot use starred expression here at byte offset 1"},
           {"x = *a\n", "cannot use starred expression here at byte offset 4"},
           {"a, b += 1\n", "illegal expression for augmented assignment at byte offset 0"},
           {"[x for x in 1, 2]\n", "invalid syntax at byte offset 16"},
           {"match x:\n case _ as _: pass\n", "cannot use '_' as a target at byte offset 20"},
       }) {
    SCOPED_TRACE(c.source);
    auto text = module_to_json(c.source, "t.py");
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().display(), "Parse error in t.py: " + c.message);
    EXPECT_TRUE(text.error().causes.empty());
  }
}

class PythonFiles : public ::testing::Test {
 protected:
  PythonFiles() {
    dir_ = std::filesystem::path(::testing::TempDir()) / ("python-parser-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  ~PythonFiles() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::string write(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(PythonFiles, ReadAndConvert) {
  const std::string good = write("good.py", "pass\n");
  auto tree = parse_to_json(good);
  ASSERT_TRUE(tree.ok());
  EXPECT_EQ(tree.value(), module_to_json("pass\n", good).value());
  EXPECT_EQ(parse_task(good).value(), tree.value());

  // Not UTF-8, in the content or in the path: read errors, shown with U+FFFD.
  const std::string latin1 = write("latin1.py", "x = '\xe9'\n");
  auto bad = parse_to_json(latin1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().display(), "Failed to read " + latin1);
  EXPECT_EQ(bad.error().causes, std::vector<std::string>{"stream did not contain valid UTF-8"});
  const std::string missing = (dir_ / "gone\xff.py").string();
  auto gone = parse_to_json(missing);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().display(), "Failed to read " + (dir_ / "gone\xef\xbf\xbd.py").string());
  EXPECT_EQ(gone.error().causes.size(), 1u);
}

TEST(PythonNesting, DeepTreesConvertOrAreRefused) {
  // Nesting as deep as Python accepts converts (past the caller's stack,
  // on a stack of its own); deeper nesting is refused as Python refuses it.
  const auto nested_lists = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  auto deep = module_to_json(nested_lists(2900), "t.py");
  ASSERT_TRUE(deep.ok()) << deep.error().display();
  auto too_deep = module_to_json(nested_lists(3100), "t.py");
  ASSERT_FALSE(too_deep.ok());
  EXPECT_THAT(too_deep.error().display(), ::testing::HasSubstr("too many nested levels at byte offset"));

  // Long operator chains are grouped without nesting the conversion.
  std::string chain = "x = 1";
  for (int i = 0; i < 50000; ++i) chain += " + 1";
  auto sum = module_to_json(chain, "t.py");
  ASSERT_TRUE(sum.ok()) << sum.error().display();
  // Only the top of the tree is read back: building the 50,000 nested
  // operations as a document would cost more than the conversion itself.
  const auto top_only = [](int depth, json::parse_event_t event, json&) {
    return depth < 4 || (event != json::parse_event_t::object_start && event != json::parse_event_t::array_start);
  };
  EXPECT_EQ(json::parse(sum.value(), top_only)["body"][0]["value"]["op"], "Add");

  std::string elifs = "if a:\n    pass\n";
  for (int i = 0; i < 2000; ++i) elifs += "elif a:\n    pass\n";
  EXPECT_TRUE(module_to_json(elifs, "t.py").ok());
}

TEST(PythonConcurrency, IndependentConversionsOnManyThreads) {
  std::ifstream in(PYTHON_SYNTAX_TOUR, std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto expected = module_to_json(source, "tour.py");
  ASSERT_TRUE(expected.ok()) << expected.error().display();
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        auto text = module_to_json(source, "tour.py");
        results[t] = text.ok() ? text.value() : text.error().display();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& result : results) EXPECT_EQ(result, expected.value());
}

}  // namespace
}  // namespace tessary::python_parser
