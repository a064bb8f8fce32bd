/*
 * Holds the entry point of the conversion and the pieces its other parts share. module_to_json
 * reads the children of the root, converts the statements in order and gathers their handles into
 * the body array. node and record build the objects, adding the type name and, for node, the
 * source span. Most strings are views of the source text or of static names, so both must outlive
 * the JsonDoc. A broken syntax rule leaves through fail as an exception, so converting code has no
 * error result to pass back.
 */
#include "python_parser/converter.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <cstring>
#include <stdexcept>

#include "support/large_stack.h"

namespace tessary::python_parser {
namespace {

// Stack of the thread that takes over deep subtrees: room for the deepest
// nesting a module may have, also in sanitizer builds whose frames are
// several times larger. Only the pages touched are ever backed by memory.
constexpr size_t kDeepStackBytes = size_t{256} << 20;

struct OperatorName {
  std::string_view token;
  std::string_view name;
};

constexpr OperatorName kBinaryOperators[] = {
    {"+", "Add"},     {"-", "Sub"},     {"*", "Mult"},   {"@", "MatMult"}, {"/", "Div"},
    {"%", "Mod"},     {"**", "Pow"},    {"<<", "LShift"}, {">>", "RShift"}, {"|", "BitOr"},
    {"^", "BitXor"},  {"&", "BitAnd"},  {"//", "FloorDiv"},
};

constexpr OperatorName kComparisonOperators[] = {
    {"==", "Eq"}, {"!=", "NotEq"}, {"<", "Lt"}, {"<=", "LtE"}, {">", "Gt"},
    {">=", "GtE"}, {"is", "Is"},   {"is not", "IsNot"}, {"in", "In"}, {"not in", "NotIn"},
};

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

}  // namespace

// "//=" loses its "=" and matches "//", giving "FloorDiv". The length test keeps a bare "=" whole,
// and it then matches nothing. Comparison tokens find no entry here either: "<=" is cut to "<",
// which only the comparison table has.
std::string_view operator_name(std::string_view token) {
  // An augmented assignment's token is the operator followed by "=".
  if (token.size() >= 2 && token.back() == '=') token.remove_suffix(1);
  for (const OperatorName& op : kBinaryOperators) {
    if (op.token == token) return op.name;
  }
  return {};
}

std::string_view cmpop_name(std::string_view token) {
  for (const OperatorName& op : kComparisonOperators) {
    if (op.token == token) return op.name;
  }
  return {};
}

std::string_view expr_context_name(Ctx ctx) {
  switch (ctx) {
    case Ctx::kStore: return "Store";
    case Ctx::kDel: return "Del";
    case Ctx::kLoad: break;
  }
  return "Load";
}

Converter::Converter(std::string_view source, const LineStarts& line_starts, JsonDoc& doc, TSNode root)
    : source_(source), line_starts_(line_starts), doc_(doc), reader_(root) {}

JsonRef Converter::module_to_json(TSNode root) {
  Kids kids;
  read(root, kids);
  // Converting a statement may push items for arrays of its own. They are taken off again before
  // the statement's handle is pushed, so everything above this mark belongs to the body.
  const size_t mark = doc_.mark();
  for (size_t i = 0; i < kids.size(); ++i) {
    if (kids[i].kind == Kind::kToken) continue;  // ";" between simple statements
    doc_.push(stmt_to_json(kids[i]));
  }
  const JsonRef body = doc_.array_from(mark);
  // The module spans the whole text.
  return node("Module", 0, static_cast<uint32_t>(source_.size()), {{"body", body}});
}

void Converter::fail(std::string description, uint32_t offset) const { throw SyntaxFailure(std::move(description), offset); }

std::string_view Converter::text(TSNode node) const {
  const uint32_t start = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  return source_.substr(start, end - start);
}

Child Converter::child_of(TSNode node) const {
  return Child{node, ts_node_is_error(node) ? Kind::kError : SyntaxTables::python().kind(node), Field::kNone};
}

JsonRef Converter::identifier(const Child& name) {
  if (name.kind != Kind::k_identifier) fail("invalid syntax", name.start());
  const std::string_view id = text(name.node);
  if (id == "async" || id == "await") fail("invalid syntax", name.start());
  // Normalisation leaves ASCII unchanged, so the usual identifier skips ICU and stays a view of
  // the source.
  if (is_ascii(id)) return doc_.view(id);
  // Python reads identifiers in normalisation form NFKC.
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // If ICU fails, the name is kept as it is spelled in the source rather than refused.
  if (U_FAILURE(status) || nfkc == nullptr) return doc_.view(id);
  const icu::UnicodeString normal =
      nfkc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(id.data(), static_cast<int32_t>(id.size()))),
                      status);
  if (U_FAILURE(status)) return doc_.view(id);
  std::string out;
  normal.toUTF8String(out);
  if (out == id) return doc_.view(id);
  // The normalised text is a local string, so the document must own it. The ligature "ﬁ", for one,
  // becomes the two letters "fi".
  return doc_.copy(std::move(out));
}

JsonRef Converter::node(std::string_view type, uint32_t start, uint32_t end,
                        std::initializer_list<JsonMember> fields) {
  // With `*a.b()` at byte 0, the star is at 0 and the operand at 1, so a node that the grammar
  // starts at 0 gets the start 1 while the star is set aside.
  if (!ts_node_is_null(unsplat_) && start == unsplat_star_) start = unsplat_operand_;
  // Two of the twelve slots go to the type and the span, so a caller may pass at most ten fields;
  // record has room for eleven.
  JsonMember members[12];
  size_t n = 0;
  for (const JsonMember& m : fields) members[n++] = m;
  members[n++] = JsonMember{"type", doc_.view(type)};
  members[n++] = JsonMember{"span", span(doc_, start, end, line_starts_)};
  return doc_.object(members, n);
}

JsonRef Converter::record(std::string_view type, std::initializer_list<JsonMember> fields) {
  JsonMember members[12];
  size_t n = 0;
  for (const JsonMember& m : fields) members[n++] = m;
  members[n++] = JsonMember{"type", doc_.view(type)};
  return doc_.object(members, n);
}

// `arg` points into the caller's stack frame, so this must not return before `fn` has finished.
// The wrapper passed as `fn` catches exceptions itself, and they are thrown again on the calling
// thread.
void Converter::run_on_deep_stack_impl(void (*fn)(void*), void* arg) {
  support::run_on_large_stack(kDeepStackBytes, fn, arg);
}

}  // namespace tessary::python_parser
