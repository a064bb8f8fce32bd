/*
 * Compares and prints parts of the syntax tree and tells which variables of a term list still lack
 * a value. The text of a literal is built from that of its atom, and an atom's from its terms.
 */
#include "datalog/ast.h"

namespace quor::datalog {

bool Term::operator==(const Term& other) const {
  if (kind != other.kind) return false;
  // A Lit is compared by value; the other kinds compare text, which is empty on both sides for
  // terms made by wildcard().
  if (kind == Kind::Lit) return value == other.value;
  return text == other.text;
}

std::string debug_text(const Term& t) {
  switch (t.kind) {
    case Term::Kind::Var: return "Var(" + quote_debug(t.text) + ")";
    case Term::Kind::Const: return "Const(" + quote_debug(t.text) + ")";
    case Term::Kind::Lit: return "Lit(" + debug_text(t.value) + ")";
    case Term::Kind::Wildcard: return "Wildcard";
  }
  return {};
}

std::string debug_text(const Atom& a) {
  std::string out = "Atom { predicate: " + quote_debug(a.predicate) + ", args: [";
  for (size_t i = 0; i < a.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_text(a.args[i]);
  }
  out += "] }";
  return out;
}

std::string debug_text(const Literal& l) {
  return (l.is_negative() ? "Negative(" : "Positive(") + debug_text(l.atom) + ")";
}

VarSet term_vars(const std::vector<Term>& terms) {
  VarSet out;
  for (const Term& t : terms) {
    if (t.is_var()) out.insert(t.text);
  }
  return out;
}

bool term_is_bound(const Term& t, const VarSet& bound) {
  return !t.is_var() || bound.count(t.text) > 0;
}

// For the terms X, Y, X and bound {Y} the result is {X}.
VarSet unbound_vars(const std::vector<Term>& terms, const VarSet& bound) {
  VarSet out;
  for (const Term& t : terms) {
    if (t.is_var() && bound.count(t.text) == 0) out.insert(t.text);
  }
  return out;
}

}  // namespace quor::datalog
