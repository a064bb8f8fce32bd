// The evaluation's working form of rules and binding rows (internal to the
// derive engine's evaluation).
//
// A rule is compiled once per evaluation: its variables get slot numbers and
// its arguments carry their constant values. Binding rows of one rule share
// a width (one cell per variable) and, since every row of a list passed the
// same literals, the same set of bound slots; the rows of a list live flat in
// one array. A row list means exactly what the list of binding rows
// (variable name -> value) it stands for means.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "datalog/ast.h"
#include "derive/builtin.h"
#include "derive/plan.h"
#include "derive/values.h"

namespace quor::derive {

// One compiled argument.
struct Arg {
  enum class Kind : uint8_t { Var, Const, Lit, Wild };

  Kind kind = Kind::Wild;
  uint32_t slot = 0;                // Var
  Value value = Value::integer(0);  // Const (as a node id or text) and Lit
  std::string text;                 // Const: its text

  bool is_var() const { return kind == Kind::Var; }
  // The type or key text of a Const or Lit argument.
  std::string type_text() const { return kind == Kind::Const ? text : text_form(value); }
};

// One planned body literal.
struct Step {
  const PlannedLiteral* lit = nullptr;
  std::vector<Arg> args;
  std::string builtin_name;              // "type" read as "node"
  const BuiltinSpec* spec = nullptr;     // built-in table entry, if any
  std::vector<uint8_t> planned_free;     // per argument: a variable the plan leaves Free
};

struct CompiledRule {
  const RulePlan* plan = nullptr;
  const datalog::Rule* rule = nullptr;
  std::vector<std::string> vars;  // slot -> variable name
  std::vector<Step> steps;
  std::vector<Arg> head;
};

CompiledRule compile_rule(const RulePlan& plan, const datalog::Rule& rule);
// A step for a literal outside a rule (the explain replay): its variables
// take the slots of names, extended as needed.
Step compile_step(const PlannedLiteral& lit, std::vector<std::string>& names);

class Rows {
 public:
  Rows(uint32_t width, std::vector<uint8_t> bound) : width_(width), bound_(std::move(bound)) {}

  // One row that binds nothing.
  static Rows single_empty(uint32_t width);

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  uint32_t width() const { return width_; }
  bool holds(uint32_t slot) const { return bound_[slot] != 0; }
  const std::vector<uint8_t>& bound() const { return bound_; }
  std::span<const Value> row(size_t i) const { return {cells_.data() + i * width_, width_}; }
  const Value& get(size_t i, uint32_t slot) const { return cells_[i * width_ + slot]; }
  uint64_t bytes() const { return cells_.capacity() * sizeof(Value); }

  // Appends a copy of src (width cells) and returns its cells for changes.
  Value* push(std::span<const Value> src);
  void append(Rows&& other);
  // Drops the last row.
  void pop() {
    cells_.erase(cells_.end() - width_, cells_.end());
    --count_;
  }
  // Keeps, in order, the rows from `from` on for which keep(row) holds.
  template <class Keep>
  void keep_from(size_t from, Keep&& keep) {
    size_t to = from;
    for (size_t r = from; r < count_; ++r) {
      if (!keep(row(r))) continue;
      if (to != r) {
        std::move(cells_.begin() + static_cast<ptrdiff_t>(r * width_),
                  cells_.begin() + static_cast<ptrdiff_t>((r + 1) * width_),
                  cells_.begin() + static_cast<ptrdiff_t>(to * width_));
      }
      ++to;
    }
    cells_.erase(cells_.begin() + static_cast<ptrdiff_t>(to * width_), cells_.end());
    count_ = to;
  }
  void reserve(size_t rows) { cells_.reserve(rows * width_); }
  void clear() {
    cells_.clear();
    count_ = 0;
  }

  // An empty list of the same width whose rows also bind the slots of args'
  // variables.
  Rows shaped_for(const std::vector<Arg>& args) const;
  Rows same_shape() const { return Rows(width_, bound_); }

 private:
  uint32_t width_;
  std::vector<uint8_t> bound_;
  std::vector<Value> cells_;
  size_t count_ = 0;
};

}  // namespace quor::derive
