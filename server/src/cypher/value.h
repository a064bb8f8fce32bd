// The values that flow between Cypher operators, the row that binds names to
// them, and the pure functions every operator evaluates with: expression
// evaluation, node property access, equality, ordering and truth.
//
// None of these functions fails: an unknown variable, a missing property,
// mismatched kinds or unreadable metadata give Null, and logic is
// three-valued. A node's metadata JSON is parsed at most once per node value
// (on its first metadata read; copies share the result), so reading many
// properties of one node does not parse its text again.
//
// Thread-safety: a value and its copies belong to one query, which runs on
// one thread; the lazily filled metadata cache is not synchronised.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/u128.h"
#include "cypher/ast.h"
#include "graph/graph_store.h"

namespace quor::storage {
class NodeSegment;
}

namespace quor::cypher {

using common::u128;

class CypherValue;
struct MetadataMembers;  // the parsed metadata of one node (value.cc)

// A node as a value: a graph node, or the synthetic record of an edge bound
// to a relationship variable (id 0, type and name the edge type).
struct CypherNode {
  u128 id = 0;
  std::string type;  // empty when the node has none
  std::string name;
  std::string file;
  std::optional<std::string> metadata;  // the metadata JSON text as stored
  std::optional<std::string> semantic_id;
  bool exported = false;
  // The stored record the node was read from, when it was read from a
  // segment's columns and its metadata left there (`metadata` then empty):
  // members are read from the segment's typed columns or from the record's
  // text. Holding the segment keeps that text alive.
  std::shared_ptr<const storage::NodeSegment> segment;
  uint64_t record = 0;

  // The metadata member `key` as a value; Null without metadata, for text
  // that is not one JSON object, or when the key is absent. Parses the text
  // on the first call only.
  CypherValue metadata_member(const std::string& key) const;

 private:
  mutable std::shared_ptr<const MetadataMembers> parsed_;
};

using NodeRef = std::shared_ptr<const CypherNode>;

CypherNode cypher_node_from_engine(graph::EngineNode node);
CypherNode cypher_node_from_edge(const graph::EngineEdge& edge);

// One value of kind Null, Bool, Int, Float, String or Node. Node values share
// their immutable record between copies.
class CypherValue {
 public:
  enum class Kind { Null, Bool, Int, Float, String, Node };

  CypherValue() = default;
  static CypherValue null() { return CypherValue(); }
  static CypherValue boolean(bool b) { return CypherValue(Payload(std::in_place_index<1>, b)); }
  static CypherValue integer(int64_t i) { return CypherValue(Payload(std::in_place_index<2>, i)); }
  static CypherValue floating(double f) { return CypherValue(Payload(std::in_place_index<3>, f)); }
  static CypherValue string(std::string s) { return CypherValue(Payload(std::in_place_index<4>, std::move(s))); }
  static CypherValue node(NodeRef n) { return CypherValue(Payload(std::in_place_index<5>, std::move(n))); }
  static CypherValue node(CypherNode n) { return node(std::make_shared<const CypherNode>(std::move(n))); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool as_bool() const { return std::get<1>(v_); }
  int64_t as_int() const { return std::get<2>(v_); }
  double as_float() const { return std::get<3>(v_); }
  const std::string& as_string() const { return std::get<4>(v_); }
  const CypherNode& as_node() const { return *std::get<5>(v_); }
  const NodeRef& node_ref() const { return std::get<5>(v_); }

 private:
  using Payload = std::variant<std::monostate, bool, int64_t, double, std::string, NodeRef>;
  explicit CypherValue(Payload p) : v_(std::move(p)) {}
  Payload v_;
};

// "NULL", "Bool", "Int", "Float", "String" or "Node".
const char* cypher_type_name(const CypherValue& value);

// Names bound to values, in binding order. Pattern rows bind each name once
// (binding a bound name replaces its value); result rows hold one entry per
// RETURN column, in column order, where two columns may share a name.
class CypherRow {
 public:
  // The value of the first entry named `name`, or null when there is none.
  const CypherValue* find(const std::string& name) const;
  // Replaces the value of the first entry named `name`, or appends one.
  void set(const std::string& name, CypherValue value);
  // Appends an entry even when the name is already bound (result columns).
  void append(std::string name, CypherValue value) { entries_.emplace_back(std::move(name), std::move(value)); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const CypherValue& value_at(size_t i) const { return entries_[i].second; }

 private:
  std::vector<std::pair<std::string, CypherValue>> entries_;
};

enum class Truth { False, True, Unknown };

Truth cypher_truth(const CypherValue& value);

// Whether a value is an integer or a float, and its value as a double.
bool is_number(const CypherValue& value);
double as_double(const CypherValue& value);

// The named property of a Node value ("id", "type", "name", "file",
// "exported", "semanticId"/"semantic_id", else a metadata member); Null for
// any other kind.
CypherValue cypher_node_property(const CypherValue& value, const std::string& property);

// Whether `property` names a node's own field rather than a metadata member.
bool is_fixed_node_property(std::string_view property);

// The value of `left op right` as the comparison operators give it: Null
// when either side is Null or the two cannot be ordered.
CypherValue cypher_compare(CompareOp op, const CypherValue& left, const CypherValue& right);

// Equality of "=", "<>" and inline pattern properties: Null equals only
// Null, Int and Float compare as doubles, nodes by id.
bool cypher_values_equal(const CypherValue& a, const CypherValue& b);

// Ordering of "<", ">", "<=", ">=" and ORDER BY: Null before everything,
// false before true, numbers numerically, texts byte-wise; nothing when the
// two cannot be compared (different kinds, nodes, NaN).
std::optional<std::strong_ordering> compare_cypher_values(const CypherValue& a, const CypherValue& b);

// Evaluates an expression against a row; the row is not changed. A Column
// expression reads the row's entry at that position.
CypherValue eval_cypher_expr(const CypherExpr& expr, const CypherRow& row);

}  // namespace quor::cypher
