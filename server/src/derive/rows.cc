/*
 * Turns planned rules into a slot-numbered form and builds the row lists their bodies are
 * evaluated over. compile_rule passes one name list through head and steps, so a variable has the
 * same slot, and thus the same cell of a row, wherever it occurs. The results point at the plan,
 * rule and literals they came from, which must outlive them and stay in place.
 */
#include "derive/rows.h"

#include <algorithm>
#include <iterator>

namespace quor::derive {

namespace {

// A new name takes the next slot: compiling p(X, Y) :- q(Y, Z) gives X 0, Y 1 and Z 2.
uint32_t slot_of(const std::string& name, std::vector<std::string>& names) {
  auto it = std::find(names.begin(), names.end(), name);
  if (it != names.end()) return static_cast<uint32_t>(it - names.begin());
  names.push_back(name);
  return static_cast<uint32_t>(names.size() - 1);
}

Arg compile_arg(const datalog::Term& t, std::vector<std::string>& names) {
  Arg a;
  switch (t.kind) {
    case datalog::Term::Kind::Var:
      a.kind = Arg::Kind::Var;
      a.slot = slot_of(t.text, names);
      break;
    case datalog::Term::Kind::Const:
      a.kind = Arg::Kind::Const;
      a.value = const_value(t.text);
      a.text = t.text;
      break;
    case datalog::Term::Kind::Lit:
      a.kind = Arg::Kind::Lit;
      a.value = t.value;
      break;
    case datalog::Term::Kind::Wildcard: a.kind = Arg::Kind::Wild; break;
  }
  return a;
}

}  // namespace

Step compile_step(const PlannedLiteral& lit, std::vector<std::string>& names) {
  Step step;
  step.lit = &lit;
  for (const datalog::Term& t : lit.atom.args) step.args.push_back(compile_arg(t, names));
  step.builtin_name = lit.atom.predicate == "type" ? "node" : lit.atom.predicate;
  step.spec = builtin::builtin_by_name(step.builtin_name);
  for (size_t i = 0; i < step.args.size(); ++i) {
    step.planned_free.push_back(step.args[i].is_var() && i < lit.mode.size() && lit.mode[i] == ArgMode::Free);
  }
  return step;
}

CompiledRule compile_rule(const RulePlan& plan, const datalog::Rule& rule) {
  CompiledRule out;
  out.plan = &plan;
  out.rule = &rule;
  for (const datalog::Term& t : rule.head.args) out.head.push_back(compile_arg(t, out.vars));
  for (const PlannedLiteral& lit : plan.steps) out.steps.push_back(compile_step(lit, out.vars));
  return out;
}

Rows Rows::single_empty(uint32_t width) {
  // The zero cells are placeholders; the bound flags, all 0, tell that none holds a binding.
  Rows rows(width, std::vector<uint8_t>(width, 0));
  std::vector<Value> blank(width, Value::integer(0));
  rows.push(blank);
  return rows;
}

Value* Rows::push(std::span<const Value> src) {
  const size_t at = cells_.size();
  cells_.insert(cells_.end(), src.begin(), src.end());
  // Counted apart from the cells, since a rule without variables has rows of width 0.
  ++count_;
  return cells_.data() + at;
}

void Rows::append(Rows&& other) {
  if (other.count_ == 0) return;
  // Takes over the other array only when this empty list lacks the room; otherwise room already
  // reserved here is kept for later rows.
  if (count_ == 0 && cells_.capacity() < other.cells_.size()) {
    cells_ = std::move(other.cells_);
  } else {
    cells_.insert(cells_.end(), std::make_move_iterator(other.cells_.begin()),
                  std::make_move_iterator(other.cells_.end()));
  }
  count_ += other.count_;
  other.cells_.clear();
  other.count_ = 0;
}

Rows Rows::shaped_for(const std::vector<Arg>& args) const {
  std::vector<uint8_t> bound = bound_;
  for (const Arg& a : args) {
    if (a.is_var()) bound[a.slot] = 1;
  }
  return Rows(width_, std::move(bound));
}

}  // namespace quor::derive
