/*
 * Turns libclang cursors into SyntaxTree nodes without recursion. start() adds a node with its
 * name and positions and collects the cursor's children; convert() descends through them and, on
 * the way back, writes attributes and child keys and measures the text; build() links finished
 * roots to the tree's top. A node is completed after its children, because its measured text
 * includes theirs. pending_bytes_ carries over from one root to the next, so the limit holds for
 * the whole tree. Cursors come from libclang through visitor callbacks, which report a failed
 * allocation by a flag that is turned into an exception after the visit.
 */
#include "cpp_parser/tree_builder.h"

#include <algorithm>
#include <array>
#include <limits>
#include <new>
#include <string_view>
#include <unordered_map>

#include "config/path_text.h"
#include "cpp_parser/child_keys.h"
#include "cpp_parser/cursor_kinds.h"

namespace tessary::cpp_parser {

namespace {

// Compared with whole token spellings, so the order of the entries does not matter: the lexer
// already delivers "++" as one token, which cannot match "+".
constexpr std::array<std::string_view, 8> kUnaryOperators = {"++", "--", "!", "~", "*", "&", "-", "+"};
constexpr std::array<std::string_view, 32> kBinaryOperators = {
    "<<=", ">>=", "&&", "||", "==", "!=", "<=", ">=", "<<", ">>", "+=", "-=", "*=", "/=", "%=", "&=",
    "|=",  "^=",  "->", "<=>", "+", "-",  "*",  "/",  "%",  "&",  "|",  "^",  "<",  ">",  "=",  ","};

// What the child visitor collects into. The visitor runs inside libclang,
// so nothing may be thrown out of it: a failed allocation is noted and the
// visit broken off.
struct ChildList {
  const LibClang* api;
  std::vector<CXCursor>* out;
  // Set for the translation unit's own cursor. Below that level it is false, so declarations that
  // an #include brings into the middle of a body stay in the tree.
  bool main_file_only;
  bool out_of_memory = false;
};

// Whether a top-level cursor of the translation unit is one the file
// declares at file scope. With the declarations of a precompiled header
// left out, libclang lists the parsed top-level declarations instead of
// the translation unit's own, and those include the implicit
// instantiations of templates (whose lexical parent is the template's) and
// of file-scope function templates (at the template's location).
bool declared_at_file_scope(const LibClang& api, CXCursor cursor) {
  // A cursor without a lexical parent passes this test; a known parent other than the translation
  // unit rejects it.
  const CXCursor parent = api.clang_getCursorLexicalParent(cursor);
  if (api.clang_Cursor_isNull(parent) == 0 && api.clang_getCursorKind(parent) != CXCursor_TranslationUnit) {
    return false;
  }
  // An implicit instantiation reports its template's own location and is dropped. A specialization
  // written out elsewhere in the file has a location of its own and is kept.
  const CXCursor pattern = api.clang_getSpecializedCursorTemplate(cursor);
  return api.clang_Cursor_isNull(pattern) != 0 ||
         api.clang_equalLocations(api.clang_getCursorLocation(pattern), api.clang_getCursorLocation(cursor)) == 0;
}

// Gathers direct children in visiting order. It returns Continue, not Recurse, because convert()
// does the descending; a top-level cursor skipped here therefore takes everything beneath it
// along.
CXChildVisitResult collect_child(CXCursor cursor, CXCursor /*parent*/, CXClientData data) {
  auto* list = static_cast<ChildList*>(data);
  if (list->main_file_only) {
    const LibClang& api = *list->api;
    if (api.clang_Location_isFromMainFile(api.clang_getCursorLocation(cursor)) == 0) return CXChildVisit_Continue;
    if (!declared_at_file_scope(api, cursor)) return CXChildVisit_Continue;
  }
  try {
    list->out->push_back(cursor);
  } catch (...) {
    list->out_of_memory = true;
    return CXChildVisit_Break;
  }
  return CXChildVisit_Continue;
}

// What the visitor of top_level_by_file sorts into.
struct FileLists {
  const LibClang* api;
  // Maps a file handle to its position in `out`; a file that is not a key has its cursors ignored.
  std::unordered_map<CXFile, size_t> index;
  std::vector<std::vector<CXCursor>>* out;
  bool out_of_memory = false;
};

CXChildVisitResult sort_top_level(CXCursor cursor, CXCursor /*parent*/, CXClientData data) {
  auto* lists = static_cast<FileLists*>(data);
  const LibClang& api = *lists->api;
  CXFile file = nullptr;
  // The expansion location assigns a declaration produced by a macro to the file that uses the
  // macro, not to the one that defines it.
  api.clang_getExpansionLocation(api.clang_getCursorLocation(cursor), &file, nullptr, nullptr, nullptr);
  // A location without a file is treated like a file that was not asked for.
  const auto found = file == nullptr ? lists->index.end() : lists->index.find(file);
  if (found == lists->index.end() || !declared_at_file_scope(api, cursor)) return CXChildVisit_Continue;
  try {
    (*lists->out)[found->second].push_back(cursor);
  } catch (...) {
    lists->out_of_memory = true;
    return CXChildVisit_Break;
  }
  return CXChildVisit_Continue;
}

// The tokens of a range, released with the object.
class Tokens {
 public:
  // The array belongs to libclang and must be released with the same translation unit, which is
  // why `tu_` is kept and must outlive this object.
  Tokens(const LibClang& api, CXTranslationUnit tu, CXSourceRange range) : api_(api), tu_(tu) {
    api_.clang_tokenize(tu_, range, &tokens_, &count_);
  }
  ~Tokens() {
    if (tokens_ != nullptr) api_.clang_disposeTokens(tu_, tokens_, count_);
  }
  // A copy would dispose of the same token array a second time.
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;

  unsigned size() const { return count_; }
  // There is no bounds check: `i` must be below size().
  CXToken operator[](unsigned i) const { return tokens_[i]; }

 private:
  const LibClang& api_;
  CXTranslationUnit tu_;
  CXToken* tokens_ = nullptr;
  unsigned count_ = 0;
};

}  // namespace

// The result has one list per entry of `files`, in the same order, and the list for a null handle
// stays empty. A single visit of the unit serves all the files.
std::vector<std::vector<CXCursor>> top_level_by_file(const LibClang& api, CXTranslationUnit tu,
                                                     const std::vector<CXFile>& files) {
  std::vector<std::vector<CXCursor>> out(files.size());
  FileLists lists{&api, {}, &out};
  for (size_t i = 0; i < files.size(); ++i) {
    // emplace keeps the first index, so if a handle occurs twice the cursors go to its first
    // position and the later list stays empty.
    if (files[i] != nullptr) lists.index.emplace(files[i], i);
  }
  api.clang_visitChildren(api.clang_getTranslationUnitCursor(tu), sort_top_level, &lists);
  // Thrown only here, once the visit has returned and no libclang frame is left to unwind.
  if (lists.out_of_memory) throw std::bad_alloc();
  return out;
}

// Takes over `s` and disposes of it, so a CXString may be passed here once and not used
// afterwards. A null C string gives empty text.
std::string TreeBuilder::text(CXString s) const {
  const char* bytes = api_.clang_getCString(s);
  std::string out;
  if (bytes != nullptr) {
    // The view points into memory owned by `s`, so the copy into `out` has to be made before the
    // string is disposed of.
    const std::string_view view(bytes);
    out = config::is_valid_utf8(view) ? std::string(view) : config::to_utf8_lossy(view);
  }
  api_.clang_disposeString(s);
  return out;
}

std::string TreeBuilder::type_text(CXType type) const { return text(api_.clang_getTypeSpelling(type)); }

// No value means that the cursor refers to nothing, and callers then leave the key out. An empty
// string is different: there is a target, but it has no spelling.
std::optional<std::string> TreeBuilder::referenced_name(CXCursor cursor) const {
  const CXCursor referenced = api_.clang_getCursorReferenced(cursor);
  if (api_.clang_Cursor_isNull(referenced) != 0) return std::nullopt;
  return text(api_.clang_getCursorSpelling(referenced));
}

// "none" also covers declarations for which access has no meaning, such as a struct at file scope.
std::string TreeBuilder::access(CXCursor cursor) const {
  switch (api_.clang_getCXXAccessSpecifier(cursor)) {
    case CX_CXXPublic: return "public";
    case CX_CXXProtected: return "protected";
    case CX_CXXPrivate: return "private";
    default: return "none";
  }
}

namespace {

std::string storage_class_name(CX_StorageClass storage) {
  switch (storage) {
    case CX_SC_None: return "none";
    case CX_SC_Extern: return "extern";
    case CX_SC_Static: return "static";
    case CX_SC_PrivateExtern: return "private_extern";
    case CX_SC_Auto: return "auto";
    case CX_SC_Register: return "register";
    default: return "unknown";
  }
}

}  // namespace

std::vector<CXCursor> TreeBuilder::children_of(CXCursor cursor, bool main_file_only) const {
  std::vector<CXCursor> children;
  ChildList list{&api_, &children, main_file_only};
  api_.clang_visitChildren(cursor, collect_child, &list);
  if (list.out_of_memory) throw std::bad_alloc();
  return children;
}

// Returns the first punctuation token of the range that is in the chosen table; others, such as
// parentheses, are passed over. No value lets operator_spelling try its next range.
std::optional<std::string> TreeBuilder::first_operator(CXSourceRange range, std::optional<CXSourceLocation> before,
                                                       bool binary) const {
  // Tokenising lexes one token past the range's end; `before` drops it.
  CXFile limit_file = nullptr;
  unsigned limit_offset = 0;
  if (before) api_.clang_getFileLocation(*before, &limit_file, nullptr, nullptr, &limit_offset);
  const Tokens tokens(api_, tu_, range);
  for (unsigned i = 0; i < tokens.size(); ++i) {
    if (api_.clang_getTokenKind(tokens[i]) != CXToken_Punctuation) continue;
    if (before) {
      CXFile file = nullptr;
      unsigned offset = 0;
      api_.clang_getFileLocation(api_.clang_getTokenLocation(tu_, tokens[i]), &file, nullptr, nullptr, &offset);
      // Tokens come in source order, so the first one at or past the limit ends the search. With
      // `-*p` at offset 0 the operand starts at 1: "-" at 0 may be examined, "*" at 1 may not. A
      // token whose file is unknown or differs from the limit's cannot be compared and ends it
      // too.
      if (file == nullptr || limit_file == nullptr || api_.clang_File_isEqual(file, limit_file) == 0 ||
          offset >= limit_offset) {
        break;
      }
    }
    std::string spelling = text(api_.clang_getTokenSpelling(tu_, tokens[i]));
    if (binary) {
      for (std::string_view op : kBinaryOperators) {
        if (spelling == op) return spelling;
      }
    } else {
      for (std::string_view op : kUnaryOperators) {
        if (spelling == op) return spelling;
      }
    }
  }
  return std::nullopt;
}

// The operator token of a binary expression lies after its first operand,
// so the search starts where the first child's extent ends (the first
// operator of the whole extent may belong to that operand: in a*b + c it is
// "*"). A prefix unary operator lies before its operand, a postfix one after
// it (the "*" of (*p)++ is not the node's operator). When the operands give
// no usable range (an expression written inside a macro) the whole extent
// is searched.
std::optional<std::string> TreeBuilder::operator_spelling(CXCursor cursor, const std::vector<CXCursor>& children,
                                                          bool binary) const {
  const CXSourceRange extent = api_.clang_getCursorExtent(cursor);
  // Without a child there is no operand to search around, so the whole extent is used at once.
  if (!children.empty()) {
    const CXSourceRange operand = api_.clang_getCursorExtent(children.front());
    if (!binary) {
      const CXSourceLocation operand_start = api_.clang_getRangeStart(operand);
      // For a postfix operator the extent and its operand start at the same place. This range is
      // then empty, and the search goes on behind the operand.
      if (auto op = first_operator(api_.clang_getRange(api_.clang_getRangeStart(extent), operand_start), operand_start,
                                   binary)) {
        return op;
      }
    }
    const CXSourceLocation end = api_.clang_getRangeEnd(extent);
    if (auto op = first_operator(api_.clang_getRange(api_.clang_getRangeEnd(operand), end), end, binary)) return op;
  }
  return first_operator(extent, std::nullopt, binary);
}

// libclang 14 evaluates a bit field's width without checking that it is
// known: a width that depends on a template parameter (`T x : N;`) crashes
// the process. Inside a template the width is read only when every child of
// the field is a literal or a type reference (the width then cannot depend
// on a parameter); otherwise the field gets no "bitWidth".
std::optional<uint64_t> TreeBuilder::bit_width(CXCursor field, const std::vector<CXCursor>& children) const {
  if (api_.clang_Cursor_isBitField(field) == 0) return std::nullopt;
  bool in_template = false;
  // Walks outward through all enclosing scopes, so a plain struct nested in a class template
  // counts as well. Semantic parents are needed because a member class defined outside its
  // template is lexically somewhere else.
  for (CXCursor at = api_.clang_getCursorSemanticParent(field);
       api_.clang_Cursor_isNull(at) == 0 && !in_template; at = api_.clang_getCursorSemanticParent(at)) {
    const int kind = api_.clang_getCursorKind(at);
    if (kind == CXCursor_TranslationUnit || (kind >= CXCursor_FirstInvalid && kind <= CXCursor_LastInvalid)) break;
    in_template = kind == CXCursor_ClassTemplate || kind == CXCursor_ClassTemplatePartialSpecialization ||
                  kind == CXCursor_FunctionTemplate || kind == CXCursor_TypeAliasTemplateDecl;
  }
  if (in_template) {
    // A width such as 2 + 1 is refused too, although it depends on no parameter, because its child
    // is neither a literal nor a type reference.
    for (const CXCursor& child : children) {
      switch (api_.clang_getCursorKind(child)) {
        case CXCursor_IntegerLiteral:
        case CXCursor_CharacterLiteral:
        case CXCursor_CXXBoolLiteralExpr:
        case CXCursor_TypeRef:
        case CXCursor_TemplateRef:
        case CXCursor_NamespaceRef: break;
        default: return std::nullopt;
      }
    }
  }
  const int width = api_.clang_getFieldDeclBitWidth(field);
  // A negative answer means no width. Cast to uint64_t, -1 would turn into 18446744073709551615.
  if (width < 0) return std::nullopt;
  return static_cast<uint64_t>(width);
}

// Called by convert() once the children are finished, and before fill_kind_fields and measure, so
// that the keys set here count in the node's text. It relies on start() having stored the node's
// name.
void TreeBuilder::write_attributes(NodeId id, CXCursor c, int kind, const std::vector<CXCursor>& children) {
  auto set = [&](std::string_view key, FieldValue value) { tree_.set(id, key, std::move(value)); };
  auto flag = [&](std::string_view key, unsigned value) { set(key, value != 0); };
  // Sets the key only if the cursor refers to something; a call whose target libclang cannot
  // resolve thus has no "callee".
  auto referenced = [&](std::string_view key) {
    if (auto name = referenced_name(c)) set(key, std::move(*name));
  };
  // A method written as `= default` has no body in the source, so a compound statement among its
  // children was made by the compiler. The flag is not cleared again, so one such method marks the
  // whole tree.
  if ((kind == CXCursor_Constructor || kind == CXCursor_Destructor || kind == CXCursor_CXXMethod) &&
      api_.clang_CXXMethod_isDefaulted(c) != 0) {
    for (const CXCursor& child : children) {
      if (api_.clang_getCursorKind(child) == CXCursor_CompoundStmt) later_facts_ = true;
    }
  }
  switch (kind) {
    case CXCursor_StructDecl:
    case CXCursor_ClassDecl: {
      set("access", access(c));
      flag("isAnonymous", api_.clang_Cursor_isAnonymous(c));
      const unsigned abstract = api_.clang_CXXRecord_isAbstract(c);
      flag("isAbstract", abstract);
      if (abstract != 0 && api_.clang_isCursorDefinition(c) == 0) later_facts_ = true;
      break;
    }
    case CXCursor_EnumDecl:
      set("underlyingType", type_text(api_.clang_getEnumDeclIntegerType(c)));
      flag("isScoped", api_.clang_EnumDecl_isScoped(c));
      break;
    case CXCursor_FieldDecl: {
      set("type", type_text(api_.clang_getCursorType(c)));
      set("access", access(c));
      flag("isMutable", api_.clang_CXXField_isMutable(c));
      // This tests whether a width is present, not its value: an unnamed `int : 0;` gets a
      // "bitWidth" of 0.
      if (auto width = bit_width(c, children)) set("bitWidth", *width);
      break;
    }
    case CXCursor_EnumConstantDecl:
      set("value", static_cast<int64_t>(api_.clang_getEnumConstantDeclValue(c)));
      break;
    // Free functions and methods share these keys. The CXXMethod queries answer 0 for a free
    // function, so a file-scope `static` function has "isStatic" false and shows its linkage
    // through "storageClass".
    case CXCursor_FunctionDecl:
    case CXCursor_CXXMethod:
      set("returnType", type_text(api_.clang_getCursorResultType(c)));
      flag("isStatic", api_.clang_CXXMethod_isStatic(c));
      flag("isInline", api_.clang_Cursor_isFunctionInlined(c));
      flag("isVirtual", api_.clang_CXXMethod_isVirtual(c));
      flag("isConst", api_.clang_CXXMethod_isConst(c));
      flag("isPureVirtual", api_.clang_CXXMethod_isPureVirtual(c));
      set("storageClass", storage_class_name(api_.clang_Cursor_getStorageClass(c)));
      set("access", access(c));
      set("isVariadic", api_.clang_isFunctionTypeVariadic(api_.clang_getCursorType(c)) != 0);
      break;
    case CXCursor_VarDecl: {
      // Constness is that of the outermost type: `int* const p` is const, `const int* p` is not.
      const CXType type = api_.clang_getCursorType(c);
      set("type", type_text(type));
      set("storageClass", storage_class_name(api_.clang_Cursor_getStorageClass(c)));
      set("isConst", api_.clang_isConstQualifiedType(type) != 0);
      break;
    }
    case CXCursor_ParmDecl: set("type", type_text(api_.clang_getCursorType(c))); break;
    case CXCursor_TypedefDecl:
    case CXCursor_TypeAliasDecl:
      set("underlyingType", type_text(api_.clang_getTypedefDeclUnderlyingType(c)));
      break;
    case CXCursor_Namespace:
      flag("isAnonymous", api_.clang_Cursor_isAnonymous(c));
      flag("isInline", api_.clang_Cursor_isInlineNamespace(c));
      break;
    case CXCursor_Constructor:
      set("access", access(c));
      set("isExplicit", api_.clang_CXXConstructor_isConvertingConstructor(c) == 0);
      flag("isDefaulted", api_.clang_CXXMethod_isDefaulted(c));
      flag("isCopy", api_.clang_CXXConstructor_isCopyConstructor(c));
      flag("isMove", api_.clang_CXXConstructor_isMoveConstructor(c));
      break;
    case CXCursor_Destructor:
      flag("isVirtual", api_.clang_CXXMethod_isVirtual(c));
      flag("isDefaulted", api_.clang_CXXMethod_isDefaulted(c));
      set("access", access(c));
      break;
    case CXCursor_ConversionFunction:
      set("conversionType", type_text(api_.clang_getCursorResultType(c)));
      set("access", access(c));
      break;
    case CXCursor_UsingDirective: referenced("namespace"); break;
    case CXCursor_UsingDeclaration: referenced("target"); break;
    case CXCursor_CXXAccessSpecifier: set("access", access(c)); break;
    // The base is named by its type's spelling, so template arguments are included, as in
    // `Base<int>`.
    case CXCursor_CXXBaseSpecifier:
      set("baseName", type_text(api_.clang_getCursorType(c)));
      set("access", access(c));
      flag("isVirtual", api_.clang_isVirtualBase(c));
      break;
    case CXCursor_DeclRefExpr: referenced("ref"); break;
    case CXCursor_MemberRefExpr: referenced("member"); break;
    case CXCursor_CallExpr: referenced("callee"); break;
    case CXCursor_UnaryOperator:
      if (auto op = operator_spelling(c, children, /*binary=*/false)) set("operator", std::move(*op));
      break;
    case CXCursor_BinaryOperator:
    case CXCursor_CompoundAssignOperator:
      if (auto op = operator_spelling(c, children, /*binary=*/true)) set("operator", std::move(*op));
      break;
    case CXCursor_CStyleCastExpr:
    case CXCursor_CXXStaticCastExpr:
    case CXCursor_CXXDynamicCastExpr:
    case CXCursor_CXXReinterpretCastExpr:
    case CXCursor_CXXConstCastExpr:
      set("targetType", type_text(api_.clang_getCursorType(c)));
      break;
    // This is the type of the whole expression, a pointer: `new int` gives "int *".
    case CXCursor_CXXNewExpr: set("type", type_text(api_.clang_getCursorType(c))); break;
    case CXCursor_LabelStmt: set("label", tree_.node(id).name); break;
    case CXCursor_GotoStmt: referenced("label"); break;
    case CXCursor_UnexposedAttr:
    case CXCursor_CXXFinalAttr:
    case CXCursor_CXXOverrideAttr:
    case CXCursor_AnnotateAttr:
    case CXCursor_WarnUnusedResultAttr:
      if (!tree_.node(id).name.empty()) set("attributeName", tree_.node(id).name);
      break;
    case CXCursor_MacroDefinition: flag("isFunctionLike", api_.clang_Cursor_isMacroFunctionLike(c)); break;
    // Built-in macros such as __LINE__ have no definition to refer to, so the spelling of the
    // expansion itself is used.
    case CXCursor_MacroExpansion:
      if (auto name = referenced_name(c)) {
        set("macroName", std::move(*name));
      } else {
        set("macroName", tree_.node(id).name);
      }
      break;
    case CXCursor_InclusionDirective:
      // An include that was not resolved has no file and gets no "path".
      if (CXFile file = api_.clang_getIncludedFile(c)) set("path", text(api_.clang_getFileName(file)));
      break;
    default: break;
  }
}

// Adds the node and pushes its frame. The push may move the stack's storage, so references to
// frames held by the caller are invalid afterwards.
void TreeBuilder::start(std::vector<Frame>& stack, CXCursor cursor) {
  Node node;
  const int kind = api_.clang_getCursorKind(cursor);
  node.kind = cursor_kind_name(kind);
  node.name = text(api_.clang_getCursorSpelling(cursor));
  unsigned line = 0;
  unsigned column = 0;
  api_.clang_getExpansionLocation(api_.clang_getCursorLocation(cursor), nullptr, &line, &column, nullptr);
  node.line = line;
  node.column = column;
  // Cleared so that the end position cannot inherit the values of the start.
  line = 0;
  column = 0;
  api_.clang_getExpansionLocation(api_.clang_getRangeEnd(api_.clang_getCursorExtent(cursor)), nullptr, &line, &column,
                                  nullptr);
  node.end_line = line;
  node.end_column = column;
  const NodeId id = tree_.add(std::move(node));
  stack.push_back(Frame{cursor, kind, id, children_of(cursor, /*main_file_only=*/false)});
  // convert() appends one finished node per collected child, so this reserves exactly the room
  // needed.
  tree_.node(id).children.reserve(stack.back().children.size());
}

// Works in post-order: for `a + b` it starts "+", starts and finishes a, starts and finishes b,
// and then finishes "+". No value means the limit was passed, with pending_bytes_ holding the
// length reached.
std::optional<NodeId> TreeBuilder::convert(CXCursor root) {
  std::vector<Frame> stack;
  start(stack, root);
  while (true) {
    Frame& frame = stack.back();
    if (frame.next < frame.children.size()) {
      // `next` is advanced before start() runs, so the position is already stored in the frame
      // when the stack may move.
      const CXCursor child = frame.children[frame.next++];
      start(stack, child);  // `frame` is not used after this
      continue;
    }
    write_attributes(frame.id, frame.cursor, frame.kind, frame.children);
    fill_kind_fields(tree_, frame.id);
    // The measured length includes the children. With children of 10 and 15 bytes and a node of
    // 40, the pending count goes from 25 to 0 and then to 40; without the subtraction it would
    // reach 65.
    const uint64_t bytes = tree_.measure(frame.id);
    // The children's text now counts inside this node's. Every count here
    // stayed within the limit, so only the new node's may be huge.
    for (NodeId child : tree_.node(frame.id).children) pending_bytes_ -= tree_.node(child).text_bytes;
    // Testing `bytes` first keeps `limit_ - bytes` from wrapping. With a limit of 100, 70 pending
    // and a node of 40, 70 is more than 60, so the walk stops and reports 110. The sum saturates
    // at the largest uint64_t instead of overflowing.
    if (bytes > limit_ || pending_bytes_ > limit_ - bytes) {
      pending_bytes_ = bytes > std::numeric_limits<uint64_t>::max() - pending_bytes_
                           ? std::numeric_limits<uint64_t>::max()
                           : pending_bytes_ + bytes;
      return std::nullopt;
    }
    pending_bytes_ += bytes;
    const NodeId done = frame.id;
    stack.pop_back();
    if (stack.empty()) return done;
    // A child joins its parent only when finished; since siblings finish in visiting order, the
    // list keeps that order.
    tree_.node(stack.back().id).children.push_back(done);
  }
}

bool TreeBuilder::build() {
  return build(children_of(api_.clang_getTranslationUnitCursor(tu_), /*main_file_only=*/true));
}

bool TreeBuilder::build(const std::vector<CXCursor>& top) {
  for (const CXCursor& cursor : top) {
    auto id = convert(cursor);
    // Roots converted earlier stay linked, while the one that failed is not.
    if (!id) return false;
    tree_.top().push_back(*id);
  }
  // The roots' sum leaves out the text around them, so a tree that passed every check in convert()
  // can still be too long here. reached_bytes() then reports the full length.
  const uint64_t total = tree_.text_bytes();
  if (total > limit_) {
    pending_bytes_ = total;
    return false;
  }
  return true;
}

}  // namespace tessary::cpp_parser
