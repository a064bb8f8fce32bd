// The Datalog syntax tree shared by the query evaluators and the derive
// engine: terms, atoms, literals and rules. Plain owned data; every text is a
// copy, nothing refers back into a parsed text.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "datalog/value.h"

namespace quor::datalog {

// One argument of an atom: a variable, a symbolic constant, a literal value or
// the anonymous placeholder "_".
struct Term {
  enum class Kind { Var, Const, Lit, Wildcard };

  Kind kind = Kind::Wildcard;
  std::string text;                    // Var: the name; Const: the constant
  Value value = Value::integer(0);     // Lit only

  static Term var(std::string name) { return Term{Kind::Var, std::move(name), Value::integer(0)}; }
  static Term constant(std::string text) { return Term{Kind::Const, std::move(text), Value::integer(0)}; }
  static Term lit(Value v) { return Term{Kind::Lit, {}, std::move(v)}; }
  static Term wildcard() { return Term{}; }

  bool is_var() const { return kind == Kind::Var; }
  bool is_const() const { return kind == Kind::Const; }
  bool is_lit() const { return kind == Kind::Lit; }
  bool is_wildcard() const { return kind == Kind::Wildcard; }

  bool operator==(const Term& other) const;
};

// A predicate applied to arguments; "p" and "p()" are the same atom.
struct Atom {
  std::string predicate;
  std::vector<Term> args;

  bool operator==(const Atom&) const = default;
};

// An atom, possibly negated by failure ("\+").
struct Literal {
  enum class Kind { Positive, Negative };

  Kind kind = Kind::Positive;
  Atom atom;

  static Literal positive(Atom a) { return Literal{Kind::Positive, std::move(a)}; }
  static Literal negative(Atom a) { return Literal{Kind::Negative, std::move(a)}; }
  bool is_negative() const { return kind == Kind::Negative; }

  bool operator==(const Literal&) const = default;
};

// A head and a body in written order; a fact has an empty body.
struct Rule {
  Atom head;
  std::vector<Literal> body;

  bool operator==(const Rule&) const = default;
};

// A set of variable names.
using VarSet = std::set<std::string>;

// Debug texts (Var("X"), Const("a"), Lit(Int(3)), Wildcard;
// Atom { predicate: "p", args: [...] }; Positive(...) / Negative(...)).
std::string debug_text(const Term& t);
std::string debug_text(const Atom& a);
std::string debug_text(const Literal& l);

// The names of the Var terms of a list.
VarSet term_vars(const std::vector<Term>& terms);

// True for a non-variable term, and for a variable whose name is in bound.
bool term_is_bound(const Term& t, const VarSet& bound);

// The names of the variables of terms that are not in bound, each once.
VarSet unbound_vars(const std::vector<Term>& terms, const VarSet& bound);

}  // namespace quor::datalog
