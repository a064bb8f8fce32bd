/*
 * Evaluates expression trees against a row of named values, giving Null where a value is missing
 * or cannot be worked out. eval_cypher_expr recurses through the tree, looks names up with
 * CypherRow::find and passes property reads to cypher_node_property, which turns to
 * CypherNode::metadata_member for names that are not node fields. Comparisons go through
 * cypher_compare, while the logic operators first reduce their operands to a Truth, where Null
 * becomes Unknown. The state kept between calls is the parsed metadata document cached in a node,
 * filled when the cheaper lookups cannot decide.
 */
#include "cypher/value.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/bounded_json.h"
#include "common/flat_json.h"
#include "storage_v2/segment/segment.h"

namespace quor::cypher {

// The metadata text of one node, parsed once. `object` is null when the text
// is not valid JSON or its top-level value is not an object.
struct MetadataMembers {
  nlohmann::json object;
};

namespace {

using Kind = CypherValue::Kind;
using EKind = CypherExpr::Kind;

// Returns a non-null pointer even for unusable text, so metadata_member caches that outcome too
// and does not parse the same text again on the next read.
std::shared_ptr<const MetadataMembers> parse_metadata(std::string_view text) {
  auto members = std::make_shared<MetadataMembers>();
  nlohmann::json parsed = common::parse_bounded_json(text);
  if (parsed.is_object()) members->object = std::move(parsed);
  return members;
}

// A JSON member as a value: integers that fit 64 signed bits stay integers,
// larger ones and fractions become floats, arrays and objects compact text
// (objects with their keys in ascending byte order).
CypherValue from_json(const nlohmann::json& j) {
  using Type = nlohmann::json::value_t;
  switch (j.type()) {
    case Type::null: return CypherValue::null();
    case Type::boolean: return CypherValue::boolean(j.get<bool>());
    case Type::number_integer: return CypherValue::integer(j.get<int64_t>());
    case Type::number_unsigned: {
      const uint64_t u = j.get<uint64_t>();
      // Tested before the cast: 9223372036854775807 stays an Int, while 9223372036854775808 does
      // not fit int64_t and becomes a Float.
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return CypherValue::integer(static_cast<int64_t>(u));
      }
      return CypherValue::floating(static_cast<double>(u));
    }
    case Type::number_float: return CypherValue::floating(j.get<double>());
    case Type::string: return CypherValue::string(j.get<std::string>());
    case Type::array:
    case Type::object:
      // Indent -1 keeps the text on one line. The replace handler writes U+FFFD for invalid UTF-8,
      // where the default handler would throw.
      return CypherValue::string(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    case Type::binary:
    case Type::discarded: break;
  }
  return CypherValue::null();
}

// Needs only operator<, and yields a strong ordering for doubles too, whose own <=> is partial.
// NaN would come out equal to everything here, so callers must filter it first.
template <class T>
std::strong_ordering order_of(const T& a, const T& b) {
  if (a < b) return std::strong_ordering::less;
  if (b < a) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

CypherValue eval_compare(const CypherExpr& expr, const CypherRow& row) {
  return cypher_compare(expr.op, eval_cypher_expr(*expr.left, row), eval_cypher_expr(*expr.right, row));
}

// A false left side decides without evaluating the right. Otherwise False outranks Unknown: Null
// AND false passes both Null tests and gives false, while Null AND true gives Null.
CypherValue eval_and(const CypherExpr& expr, const CypherRow& row) {
  const Truth left = cypher_truth(eval_cypher_expr(*expr.left, row));
  if (left == Truth::False) return CypherValue::boolean(false);
  const Truth right = cypher_truth(eval_cypher_expr(*expr.right, row));
  if (right == Truth::Unknown) return CypherValue::null();
  if (left == Truth::Unknown && right == Truth::True) return CypherValue::null();
  return CypherValue::boolean(right == Truth::True);
}

// Mirrors eval_and with True as the deciding value: Null OR true gives true, Null OR false gives
// Null, and a true left side skips the right.
CypherValue eval_or(const CypherExpr& expr, const CypherRow& row) {
  const Truth left = cypher_truth(eval_cypher_expr(*expr.left, row));
  if (left == Truth::True) return CypherValue::boolean(true);
  const Truth right = cypher_truth(eval_cypher_expr(*expr.right, row));
  if (right == Truth::Unknown) return CypherValue::null();
  if (right == Truth::True) return CypherValue::boolean(true);
  return left == Truth::False ? CypherValue::boolean(false) : CypherValue::null();
}

// The Null test comes before the kind test, so Null CONTAINS 5 is Null but 'a' CONTAINS 5 is
// false. Matching is byte-wise and case-sensitive, and an empty right side matches every string.
CypherValue eval_string_predicate(const CypherExpr& expr, const CypherRow& row) {
  const CypherValue left = eval_cypher_expr(*expr.left, row);
  const CypherValue right = eval_cypher_expr(*expr.right, row);
  if (left.is_null() || right.is_null()) return CypherValue::null();
  if (left.kind() != Kind::String || right.kind() != Kind::String) return CypherValue::boolean(false);
  const std::string& l = left.as_string();
  const std::string& r = right.as_string();
  switch (expr.kind) {
    case EKind::Contains: return CypherValue::boolean(l.find(r) != std::string::npos);
    case EKind::StartsWith: return CypherValue::boolean(l.starts_with(r));
    default: return CypherValue::boolean(l.ends_with(r));
  }
}

// The branches test exact types, so a bool is not taken for an int64_t; an alternative not listed
// becomes Null.
CypherValue literal_value(const CypherLiteral& literal) {
  return std::visit(
      [](const auto& v) -> CypherValue {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) return CypherValue::string(v);
        else if constexpr (std::is_same_v<T, int64_t>) return CypherValue::integer(v);
        else if constexpr (std::is_same_v<T, double>) return CypherValue::floating(v);
        else if constexpr (std::is_same_v<T, bool>) return CypherValue::boolean(v);
        else return CypherValue::null();
      },
      literal.value);
}

}  // namespace

// Tries the cheapest source first: the typed column, then a scan of the flat text, then the full
// document. Each stage either answers or leaves the key to the next. Text held in the node itself
// takes precedence over the segment.
CypherValue CypherNode::metadata_member(const std::string& key) const {
  std::string_view text;
  if (metadata) {
    text = *metadata;
  } else if (segment) {
    // The typed column of the member answers without reading the text.
    if (const auto column = segment->metadata_column(key)) {
      using CKind = storage::MetadataColumn::Kind;
      // String and Unsure entries are not answered from the column; they leave the switch and go
      // on to the record's text.
      switch (column->kind_at(record)) {
        case CKind::Absent:
        case CKind::Null: return CypherValue::null();
        case CKind::Bool: return CypherValue::boolean(column->integer_at(record) != 0);
        case CKind::Int: return CypherValue::integer(column->integer_at(record));
        case CKind::Float: return CypherValue::floating(column->floating_at(record));
        case CKind::String:
        case CKind::Unsure: break;
      }
    }
    text = segment->metadata_at(record);
  }
  // Covers a node with neither metadata nor segment, as well as a record whose stored text is
  // empty.
  if (text.empty() && !metadata) return CypherValue::null();
  // Once one key has needed the full document, later keys skip the scan and look it up there.
  if (!parsed_) {
    // A flat object answers without building its document.
    const common::FlatMember m = common::find_flat_member(text, key);
    switch (m.kind) {
      case common::FlatMember::Kind::Absent:
      case common::FlatMember::Kind::Null: return CypherValue::null();
      case common::FlatMember::Kind::Bool: return CypherValue::boolean(m.boolean);
      case common::FlatMember::Kind::Int: return CypherValue::integer(m.integer);
      case common::FlatMember::Kind::Float: return CypherValue::floating(m.floating);
      case common::FlatMember::Kind::String: return CypherValue::string(std::string(m.text));
      case common::FlatMember::Kind::Unsure: break;
    }
    // parsed_ is mutable so that this const method can fill it. Node copies made from here on
    // share the document; copies made earlier parse their own.
    parsed_ = parse_metadata(text);
  }
  const nlohmann::json& object = parsed_->object;
  if (!object.is_object()) return CypherValue::null();
  auto it = object.find(key);
  if (it == object.end()) return CypherValue::null();
  return from_json(*it);
}

// A missing type, name or file becomes an empty string, so those properties read as "" and not as
// Null, while a missing semantic_id stays unset and reads as Null. segment is left null, so
// metadata_member works from the text moved in here.
CypherNode cypher_node_from_engine(graph::EngineNode node) {
  CypherNode out;
  out.id = node.id;
  out.type = std::move(node.node_type).value_or(std::string());
  out.name = std::move(node.name).value_or(std::string());
  out.file = std::move(node.file).value_or(std::string());
  out.metadata = std::move(node.metadata);
  out.semantic_id = std::move(node.semantic_id);
  out.exported = node.exported;
  return out;
}

// The fields not set keep their defaults: file reads as "", semanticId as Null and exported as
// false. Edge metadata is then readable through the same metadata_member path as node metadata.
CypherNode cypher_node_from_edge(const graph::EngineEdge& edge) {
  CypherNode out;
  out.id = 0;
  out.type = edge.edge_type.value_or(std::string());
  out.name = out.type;
  out.metadata = edge.metadata;
  return out;
}

const char* cypher_type_name(const CypherValue& value) {
  switch (value.kind()) {
    case Kind::Null: return "NULL";
    case Kind::Bool: return "Bool";
    case Kind::Int: return "Int";
    case Kind::Float: return "Float";
    case Kind::String: return "String";
    case Kind::Node: return "Node";
  }
  return "NULL";
}

// The pointer aims into the entry vector, so a later set or append may invalidate it; use or copy
// the value before changing the row.
const CypherValue* CypherRow::find(const std::string& name) const {
  for (const auto& [key, value] : entries_) {
    if (key == name) return &value;
  }
  return nullptr;
}

void CypherRow::set(const std::string& name, CypherValue value) {
  for (auto& [key, existing] : entries_) {
    if (key == name) {
      existing = std::move(value);
      return;
    }
  }
  entries_.emplace_back(name, std::move(value));
}

// Only Null is Unknown. Zero of either sign and the empty string are false; NaN is true because it
// does not equal 0.0, and the text 'false' is true because it is not empty.
Truth cypher_truth(const CypherValue& value) {
  switch (value.kind()) {
    case Kind::Null: return Truth::Unknown;
    case Kind::Bool: return value.as_bool() ? Truth::True : Truth::False;
    case Kind::Int: return value.as_int() != 0 ? Truth::True : Truth::False;
    case Kind::Float: return value.as_float() == 0.0 ? Truth::False : Truth::True;
    case Kind::String: return value.as_string().empty() ? Truth::False : Truth::True;
    case Kind::Node: return Truth::True;
  }
  return Truth::Unknown;
}

// The fixed names are tested before the metadata, so a metadata member called "name" is hidden by
// the node's own field.
CypherValue cypher_node_property(const CypherValue& value, const std::string& property) {
  if (value.kind() != Kind::Node) return CypherValue::null();
  const CypherNode& node = value.as_node();
  // Compared as views: their lengths first, without measuring the literals.
  using namespace std::string_view_literals;
  const std::string_view p = property;
  // The 128-bit id does not fit an Int, so it is given as decimal text. Node 5 therefore has the
  // id '5', which cypher_compare finds unequal to the Int 5.
  if (p == "id"sv) return CypherValue::string(common::u128_to_decimal(node.id));
  if (p == "type"sv) return CypherValue::string(node.type);
  if (p == "name"sv) return CypherValue::string(node.name);
  if (p == "file"sv) return CypherValue::string(node.file);
  if (p == "exported"sv) return CypherValue::boolean(node.exported);
  if (p == "semanticId"sv || p == "semantic_id"sv) {
    return node.semantic_id ? CypherValue::string(*node.semantic_id) : CypherValue::null();
  }
  return node.metadata_member(property);
}

// Equality is settled before ordering because it also has an answer for mismatched kinds: 1 = '1'
// is false and 1 <> '1' is true, whereas 1 < '1' has no order and gives Null.
CypherValue cypher_compare(CompareOp op, const CypherValue& left, const CypherValue& right) {
  if (left.is_null() || right.is_null()) return CypherValue::null();
  switch (op) {
    case CompareOp::Eq: return CypherValue::boolean(cypher_values_equal(left, right));
    case CompareOp::Ne: return CypherValue::boolean(!cypher_values_equal(left, right));
    default: break;
  }
  const auto order = compare_cypher_values(left, right);
  if (!order) return CypherValue::null();
  switch (op) {
    case CompareOp::Lt: return CypherValue::boolean(*order < 0);
    case CompareOp::Gt: return CypherValue::boolean(*order > 0);
    case CompareOp::Le: return CypherValue::boolean(*order <= 0);
    case CompareOp::Ge: return CypherValue::boolean(*order >= 0);
    default: return CypherValue::null();
  }
}

// Must list the same names as the chain in cypher_node_property; a field added to one has to be
// added to the other.
bool is_fixed_node_property(std::string_view p) {
  using namespace std::string_view_literals;
  return p == "id"sv || p == "type"sv || p == "name"sv || p == "file"sv || p == "exported"sv ||
         p == "semanticId"sv || p == "semantic_id"sv;
}

// Numbers are handled before the kind check so that Int 1 equals Float 1.0. Two Ints compare
// exactly, since as doubles 9007199254740993 and 9007199254740992 would be the same. NaN equals
// nothing, itself included.
bool cypher_values_equal(const CypherValue& a, const CypherValue& b) {
  if (is_number(a) && is_number(b)) {
    if (a.kind() == Kind::Int && b.kind() == Kind::Int) return a.as_int() == b.as_int();
    return as_double(a) == as_double(b);
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Node: return a.as_node().id == b.as_node().id;
    default: return false;
  }
}

// cypher_compare and the sort in row_ops.cc both deal with Null before calling this, the sort
// placing it last, so changing the Null order here does not affect them.
std::optional<std::strong_ordering> compare_cypher_values(const CypherValue& a, const CypherValue& b) {
  if (a.is_null() || b.is_null()) {
    if (a.is_null() && b.is_null()) return std::strong_ordering::equal;
    return a.is_null() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  if (is_number(a) && is_number(b)) {
    if (a.kind() == Kind::Int && b.kind() == Kind::Int) return order_of(a.as_int(), b.as_int());
    const double x = as_double(a);
    const double y = as_double(b);
    // Without this test order_of would report NaN as equal to any number, as neither side is less.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return order_of(x, y);
  }
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case Kind::Bool: return order_of(a.as_bool(), b.as_bool());
    case Kind::String: return order_of(a.as_string(), b.as_string());
    default: return std::nullopt;  // nodes have no order
  }
}

// Recursion follows the nesting of the expression. The child pointers are dereferenced unchecked,
// so an operator node must carry the operands its kind needs: left alone for Not, IsNull and
// IsNotNull, both for the binary kinds.
CypherValue eval_cypher_expr(const CypherExpr& expr, const CypherRow& row) {
  switch (expr.kind) {
    case EKind::Property: {
      const CypherValue* bound = row.find(expr.name);
      return bound ? cypher_node_property(*bound, expr.property) : CypherValue::null();
    }
    case EKind::Literal: return literal_value(expr.literal);
    case EKind::Variable: {
      const CypherValue* bound = row.find(expr.name);
      return bound ? *bound : CypherValue::null();
    }
    case EKind::Compare: return eval_compare(expr, row);
    case EKind::And: return eval_and(expr, row);
    case EKind::Or: return eval_or(expr, row);
    case EKind::Not: {
      const Truth t = cypher_truth(eval_cypher_expr(*expr.left, row));
      // Negating Unknown stays Unknown, so a filter drops a row for both a Null condition and its
      // negation.
      if (t == Truth::Unknown) return CypherValue::null();
      return CypherValue::boolean(t == Truth::False);
    }
    case EKind::Contains:
    case EKind::StartsWith:
    case EKind::EndsWith: return eval_string_predicate(expr, row);
    case EKind::IsNull: return CypherValue::boolean(eval_cypher_expr(*expr.left, row).is_null());
    case EKind::IsNotNull: return CypherValue::boolean(!eval_cypher_expr(*expr.left, row).is_null());
    // value_at indexes without a check, so the bound is tested here and a position past the end
    // reads as Null.
    case EKind::Column: return expr.column < row.size() ? row.value_at(expr.column) : CypherValue::null();
    case EKind::FunctionCall:  // aggregates are computed by the aggregation, never here
    case EKind::Star: return CypherValue::null();
  }
  return CypherValue::null();
}

bool is_number(const CypherValue& value) {
  return value.kind() == CypherValue::Kind::Int || value.kind() == CypherValue::Kind::Float;
}

// Call only after is_number: as_float throws std::bad_variant_access for any kind but Float. An
// Int beyond 2^53 may be rounded.
double as_double(const CypherValue& value) {
  return value.kind() == CypherValue::Kind::Int ? static_cast<double>(value.as_int()) : value.as_float();
}

}  // namespace quor::cypher
