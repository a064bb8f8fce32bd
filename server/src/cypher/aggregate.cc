/*
 * Groups the rows of an input operator by key expressions and folds COUNT, SUM, AVG, MIN and MAX
 * over each group. The return items are first split into keys and aggregates, with a column list
 * that remembers their order, and expressions over those items can be rewritten to refer to the
 * output columns. The operator works on the first pull: it drains its input, from a node scan's
 * records where the plan allows and row by row otherwise, then hands out one finished row per
 * call. Both ways of reading fill the same group table, so they must build byte-identical keys.
 */
#include "cypher/aggregate.h"

#include <charconv>
#include <unordered_map>

#include "cypher/pattern_ops.h"
#include "datalog/value.h"
#include "storage_v2/segment/segment.h"

namespace quor::cypher {

namespace {

using common::fail;
using EKind = CypherExpr::Kind;
using VKind = CypherValue::Kind;

enum class AccKind { Count, Sum, Avg, Min, Max };

// Matches the upper-case spelling exactly. Nothing means the function is unknown, which build()
// reports before it reads any input.
std::optional<AccKind> accumulator_kind(const std::string& function) {
  if (function == "COUNT") return AccKind::Count;
  if (function == "SUM") return AccKind::Sum;
  if (function == "AVG") return AccKind::Avg;
  if (function == "MIN") return AccKind::Min;
  if (function == "MAX") return AccKind::Max;
  return std::nullopt;
}

// The running state of one aggregate in one group.
struct Accumulator {
  AccKind kind = AccKind::Count;
  bool star = false;  // COUNT(*) counts every row
  // Rows or non-null values for COUNT, and the divisor for AVG.
  uint64_t count = 0;
  bool seen = false;
  // Set by the first float a SUM meets and never cleared; from then on float_sum holds the total
  // and int_sum is no longer read.
  bool floating = false;
  int64_t int_sum = 0;
  double float_sum = 0.0;
  // The MIN or MAX so far, empty until a non-null value arrives.
  std::optional<CypherValue> held;
};

CypherError numeric_required(const char* name, const CypherValue& v) {
  return CypherError::execution(fmt::format("{} requires a numeric argument, got {}", name, cypher_type_name(v)));
}

// MIN keeps the lesser value, MAX the greater one; the first of equal values
// stays. Texts compare with texts, numbers with numbers.
std::optional<CypherError> update_min_max(std::optional<CypherValue>& held, const CypherValue& v, bool want_less,
                                          const char* name) {
  // Nulls take no part, so a group of nothing but nulls leaves `held` empty and ends as null.
  if (v.is_null()) return std::nullopt;
  if (!held) {
    held = v;
    return std::nullopt;
  }
  // Stays empty when the two values have no order, such as a text against a number, and that ends
  // in the error below.
  std::optional<std::strong_ordering> order;
  if (v.kind() == VKind::String && held->kind() == VKind::String) {
    order = v.as_string() <=> held->as_string();
  } else if (is_number(v) && is_number(*held)) {
    // Two integers are compared as integers because a double cannot tell large neighbours apart:
    // 9007199254740992 and 9007199254740993 would come out equal.
    if (v.kind() == VKind::Int && held->kind() == VKind::Int) {
      order = v.as_int() <=> held->as_int();
    } else {
      const std::partial_ordering p = as_double(v) <=> as_double(*held);
      if (p == std::partial_ordering::less) order = std::strong_ordering::less;
      else if (p == std::partial_ordering::greater) order = std::strong_ordering::greater;
      else if (p == std::partial_ordering::equivalent) order = std::strong_ordering::equal;
    }
  }
  if (!order) {
    return CypherError::execution(fmt::format("{} cannot compare values of different types: {} vs {}", name,
                                              cypher_type_name(v), cypher_type_name(*held)));
  }
  if (want_less ? *order < 0 : *order > 0) held = v;
  return std::nullopt;
}

// Folds one value into the accumulator. An error here ends the whole aggregation, not just the
// group.
std::optional<CypherError> update(Accumulator& acc, const CypherValue& v) {
  switch (acc.kind) {
    case AccKind::Count:
      // For COUNT(*) the caller passes null as the value, so the star flag has to be tested before
      // the null check.
      if (acc.star || !v.is_null()) ++acc.count;
      return std::nullopt;
    case AccKind::Sum:
      if (v.is_null()) return std::nullopt;
      if (!is_number(v)) return numeric_required("SUM", v);
      acc.seen = true;
      if (v.kind() == VKind::Int && !acc.floating) {
        int64_t sum = 0;
        // The sum goes to a local first, so int_sum never holds a wrapped result:
        // 9223372036854775807 plus 1 is an error. The check applies only while all values so far
        // are integers.
        if (__builtin_add_overflow(acc.int_sum, v.as_int(), &sum)) {
          return CypherError::execution("SUM of integers overflows the 64-bit range");
        }
        acc.int_sum = sum;
        return std::nullopt;
      }
      // Carries the integer total over once. For 1, 2, 0.5 int_sum reaches 3, float_sum then
      // starts at 3.0 and ends at 3.5.
      if (!acc.floating) {
        acc.floating = true;
        acc.float_sum = static_cast<double>(acc.int_sum);
      }
      acc.float_sum += as_double(v);
      return std::nullopt;
    case AccKind::Avg:
      if (v.is_null()) return std::nullopt;
      if (!is_number(v)) return numeric_required("AVG", v);
      // AVG adds in doubles from the start, and nulls do not raise the divisor: 2, null, 4 gives
      // 6.0 / 2 = 3.0.
      acc.float_sum += as_double(v);
      ++acc.count;
      return std::nullopt;
    case AccKind::Min: return update_min_max(acc.held, v, true, "MIN");
    case AccKind::Max: return update_min_max(acc.held, v, false, "MAX");
  }
  return std::nullopt;
}

// Without any counted value COUNT and SUM give integer 0, while AVG, MIN and MAX give null. A SUM
// is a float as soon as one float went into it.
CypherValue final_value(const Accumulator& acc) {
  switch (acc.kind) {
    case AccKind::Count: return CypherValue::integer(static_cast<int64_t>(acc.count));
    case AccKind::Sum:
      if (!acc.seen) return CypherValue::integer(0);
      return acc.floating ? CypherValue::floating(acc.float_sum) : CypherValue::integer(acc.int_sum);
    case AccKind::Avg:
      if (acc.count == 0) return CypherValue::null();
      return CypherValue::floating(acc.float_sum / static_cast<double>(acc.count));
    case AccKind::Min:
    case AccKind::Max: return acc.held.value_or(CypherValue::null());
  }
  return CypherValue::null();
}

// `key_values` runs parallel to the plan's keys and `accumulators` to its specs; the output
// columns index into both.
struct Group {
  std::vector<CypherValue> key_values;  // from the group's first row
  std::vector<Accumulator> accumulators;
};

}  // namespace

AggregatePlan AggregatePlan::of(const std::vector<ReturnItem>& items) {
  AggregatePlan plan;
  for (const ReturnItem& item : items) {
    const std::string name = item.alias ? *item.alias : cypher_column_name(item.expr);
    if (item.expr.kind == EKind::FunctionCall) {
      CypherExpr argument = item.expr.args.empty() ? CypherExpr::make_star() : item.expr.args.front().clone();
      // The size is read before the push, so it is the position the new spec is about to take.
      plan.columns.push_back({true, plan.specs.size()});
      plan.specs.push_back(AggregateSpec{item.expr.name, name, std::move(argument)});
    } else {
      plan.columns.push_back({false, plan.keys.size()});
      plan.keys.push_back(GroupKey{name, item.expr.clone()});
    }
  }
  return plan;
}

// Makes an expression over the return items readable against the aggregated rows. An aggregate is
// looked up by function and argument, then the whole expression is tried against the keys, and
// only then are its operands rewritten; a key that is itself a comparison is therefore replaced as
// one piece.
CypherExpr rewrite_for_aggregate_output(const CypherExpr& expr, const AggregatePlan& plan) {
  if (expr.kind == EKind::FunctionCall && is_aggregate_name(expr.name)) {
    const CypherExpr argument = expr.args.empty() ? CypherExpr::make_star() : expr.args.front().clone();
    for (size_t i = 0; i < plan.columns.size(); ++i) {
      if (!plan.columns[i].aggregate) continue;
      const AggregateSpec& spec = plan.specs[plan.columns[i].index];
      if (is_aggregate_name(spec.function) && spec.function == expr.name &&
          cypher_exprs_equal(spec.argument, argument)) {
        return CypherExpr::make_column(i);
      }
    }
  }
  for (size_t i = 0; i < plan.columns.size(); ++i) {
    if (plan.columns[i].aggregate) continue;
    if (cypher_exprs_equal(plan.keys[plan.columns[i].index].expr, expr)) return CypherExpr::make_column(i);
  }
  // An expression that matches no column and has no operands to rewrite is returned as it was.
  if (!rebuilt_by_rewrites(expr.kind)) return expr.clone();
  // Compare, And, Or and Not carry no arguments: only their operands change.
  CypherExpr out;
  out.kind = expr.kind;
  out.op = expr.op;
  out.left = std::make_unique<CypherExpr>(rewrite_for_aggregate_output(*expr.left, plan));
  // The right operand may be absent; the left one must be there for every kind that gets this far.
  if (expr.right) out.right = std::make_unique<CypherExpr>(rewrite_for_aggregate_output(*expr.right, plan));
  return out;
}

// The leading tag keeps kinds apart: the integer 1 gives "#1" and the text "1" gives "S1".
// Integers and floats share "#", so a float printed like an integer falls into that integer's
// group. Nulls form one group, and nodes are told apart by id alone.
std::string group_key_text(const CypherValue& value) {
  switch (value.kind()) {
    case VKind::Null: return "N";
    case VKind::Bool: return value.as_bool() ? "Btrue" : "Bfalse";
    case VKind::Int: return fmt::format("#{}", value.as_int());
    case VKind::Float: return "#" + datalog::fmt_to_string(datalog::Value::flt(value.as_float()));
    case VKind::String: return "S" + value.as_string();
    case VKind::Node: return "@" + common::u128_to_decimal(value.as_node().id);
  }
  return "N";
}

AggregateOp::AggregateOp(AggregatePlan plan, uint64_t max_results, OperatorPtr input)
    : plan_(std::move(plan)), max_results_(max_results), input_(std::move(input)) {}

namespace {

// A key text as group_key_text gives it, behind its length, appended to the
// group's key: the list of texts then compares element by element.
void append_key_text(std::string& key, std::string_view text, std::string_view tag) {
  // A 64-bit length has at most 20 digits, so the buffer always suffices. The length is what
  // separates the keys: "a", "Sb" and "aS", "b" would both read "SaSSb", but become "2:Sa3:SSb"
  // and "3:SaS2:Sb".
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, text.size() + tag.size()).ptr;
  key.append(digits, end);
  key += ':';
  key += tag;
  key += text;
}

// Texts skip the temporary string that group_key_text would build; the bytes appended are the
// same.
void append_key(std::string& key, const CypherValue& v) {
  if (v.kind() == VKind::String) return append_key_text(key, v.as_string(), "S");
  append_key_text(key, group_key_text(v), "");
}

// The fixed field of a node record that a group key reads, when every key
// is one of the scanned node's text fields and every aggregate counts its
// rows (count(*), or count of the node, never null): the groups then come
// from the segment's columns alone.
enum class KeyField { Type, Name, File };

// Returns nothing as soon as one key or aggregate needs more than the columns. A plan without keys
// gives an empty list, which still counts as a match: all records then share the group with the
// empty key.
std::optional<std::vector<KeyField>> column_keys(const AggregatePlan& plan, const std::string& variable) {
  std::vector<KeyField> fields;
  for (const GroupKey& k : plan.keys) {
    if (k.expr.kind != EKind::Property || k.expr.name != variable) return std::nullopt;
    if (k.expr.property == "type") fields.push_back(KeyField::Type);
    else if (k.expr.property == "name") fields.push_back(KeyField::Name);
    else if (k.expr.property == "file") fields.push_back(KeyField::File);
    else return std::nullopt;
  }
  for (const AggregateSpec& spec : plan.specs) {
    if (spec.function != "COUNT") return std::nullopt;
    const bool rows = spec.argument.kind == EKind::Star ||
                      (spec.argument.kind == EKind::Variable && spec.argument.name == variable);
    if (!rows) return std::nullopt;
  }
  return fields;
}

std::string_view field_of(const storage::NodeSegment& segment, uint64_t record, KeyField field) {
  switch (field) {
    case KeyField::Type: return segment.node_type_at(record);
    case KeyField::Name: return segment.name_at(record);
    case KeyField::File: return segment.file_at(record);
  }
  return {};
}

}  // namespace

// Fills `rows_` only at the very end, so a failure on the way leaves no partial result to be read.
std::optional<CypherError> AggregateOp::build() {
  std::vector<Accumulator> initial;
  for (const AggregateSpec& spec : plan_.specs) {
    const auto kind = accumulator_kind(spec.function);
    if (!kind) return CypherError::execution(fmt::format("Unsupported aggregate function: {}", spec.function));
    Accumulator acc;
    acc.kind = *kind;
    acc.star = spec.argument.kind == EKind::Star;
    initial.push_back(std::move(acc));
  }

  // The index maps a key to a position, not a pointer, because the vector moves its groups as it
  // grows. A pointer from group_of holds only until the next group is added.
  std::vector<Group> groups;  // in first-seen order
  std::unordered_map<std::string, size_t> index;
  uint64_t rows_read = 0;
  std::string key;
  std::vector<CypherValue> key_values;
  // The group of the key built in `key`, made with make_values() when new;
  // nothing once more groups than the limit would be held.
  const auto group_of = [&](const auto& make_values) -> Group* {
    ++rows_read;
    // The entry goes in before the limit is checked. When the limit refuses the group, its entry
    // points past the end of `groups`, so a null result must end the build. With a limit of 2 the
    // third distinct key fails, while further rows of the first two are still taken.
    auto [it, inserted] = index.try_emplace(key, groups.size());
    if (inserted) {
      // The groups are what the operator holds; the rows only stream by.
      if (groups.size() >= max_results_) return nullptr;
      groups.push_back(Group{make_values(), initial});
    }
    return &groups[it->second];
  };
  const auto limit_error = [&] {
    return CypherError::execution(fmt::format("Aggregate intermediate result limit exceeded ({})", max_results_));
  };
  const auto take_row = [&](const CypherRow& row) -> std::optional<CypherError> {
    key.clear();
    key_values.clear();
    for (const GroupKey& k : plan_.keys) {
      CypherValue v = eval_cypher_expr(k.expr, row);
      append_key(key, v);
      key_values.push_back(std::move(v));
    }
    // The values are moved out only when the group is new; the clear() at the start of each row
    // makes the vector usable again either way.
    Group* group = group_of([&] { return std::move(key_values); });
    if (!group) return limit_error();
    for (size_t i = 0; i < plan_.specs.size(); ++i) {
      const CypherExpr& argument = plan_.specs[i].argument;
      const CypherValue v = argument.kind == EKind::Star ? CypherValue::null() : eval_cypher_expr(argument, row);
      if (auto error = update(group->accumulators[i], v)) return error;
    }
    return std::nullopt;
  };

  // Counts grouped by the fixed fields of the nodes a scan binds: read from
  // the records' columns, with no node value or row made per record.
  auto* scan = dynamic_cast<NodeScanOp*>(input_.get());
  // Applies only when the scan is the direct input and binds a variable; with any other operator
  // in between, rows are pulled as usual.
  const auto fields = scan && scan->variable() ? column_keys(plan_, *scan->variable()) : std::nullopt;
  bool visited = false;
  if (fields) {
    std::optional<CypherError> failed;
    const auto record = [&](const storage::NodeSegment& segment, uint64_t at) {
      key.clear();
      // The "S" tag matches what append_key writes for a text, so a node met as a record and one
      // met as a row land in the same group.
      for (const KeyField f : *fields) append_key_text(key, field_of(segment, at, f), "S");
      Group* group = group_of([&] {
        std::vector<CypherValue> values;
        values.reserve(fields->size());
        for (const KeyField f : *fields) values.push_back(CypherValue::string(std::string(field_of(segment, at, f))));
        return values;
      });
      if (!group) {
        failed = limit_error();
        return false;
      }
      // column_keys admitted nothing but counts of rows, so each accumulator can be raised without
      // going through update().
      for (Accumulator& acc : group->accumulators) ++acc.count;
      return true;
    };
    const auto row = [&](const CypherRow& r) {
      failed = take_row(r);
      return !failed;
    };
    auto result = scan->visit_records(record, row);
    // An error from one of the callbacks is returned ahead of the visit's own result.
    if (failed) return failed;
    if (!result.ok()) return std::move(result).error();
    // When this is false, the loop below pulls the input row by row instead.
    visited = result.value();
  }
  while (!visited) {
    auto pulled = input_->next();
    if (!pulled.ok()) return std::move(pulled).error();
    const std::optional<CypherRow>& row = pulled.value();
    if (!row) break;
    if (auto error = take_row(*row)) return error;
  }
  // Without keys an empty input still gives one row, such as 0 for COUNT(*). With keys it gives no
  // rows at all.
  if (rows_read == 0 && plan_.keys.empty() && !plan_.specs.empty()) groups.push_back(Group{{}, initial});

  std::vector<CypherRow> out;
  out.reserve(groups.size());
  for (Group& group : groups) {
    CypherRow row;
    for (const AggregatePlan::Column& column : plan_.columns) {
      if (column.aggregate) {
        row.append(plan_.specs[column.index].output, final_value(group.accumulators[column.index]));
      } else {
        // Moving is fine because a plan made by AggregatePlan::of gives each key exactly one
        // column.
        row.append(plan_.keys[column.index].name, std::move(group.key_values[column.index]));
      }
    }
    out.push_back(std::move(row));
  }
  rows_ = std::move(out);
  return std::nullopt;
}

// Rows are moved out as they are returned, so the result can be read once. Past the last row each
// further call returns an empty optional.
OpResult AggregateOp::next() {
  if (!rows_) {
    if (auto error = build()) return fail(std::move(*error));
  }
  if (position_ >= rows_->size()) return std::optional<CypherRow>();
  return std::optional<CypherRow>(std::move((*rows_)[position_++]));
}

}  // namespace quor::cypher
