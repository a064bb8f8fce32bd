/*
 * Orders the literals of a body so that each one finds the bindings it needs already made.
 * reorder_literals grows a set of bound variables from empty and asks placement_score, round by
 * round, which remaining literal can go next and which variables it adds. The knowledge about
 * single predicates sits in positive_placement; negated literals and filters only consume
 * bindings. When a round finds no candidate, the whole call fails with the literals still waiting.
 */
#include "datalog/utils.h"

#include <string_view>

namespace quor::datalog::utils {

namespace {

bool bound_at(const std::vector<Term>& args, size_t i, const VarSet& bound) {
  return i < args.size() && term_is_bound(args[i], bound);
}

// Binds the argument at i when it is a variable not yet bound.
VarSet binds_if_unbound(const std::vector<Term>& args, size_t i, const VarSet& bound) {
  VarSet out;
  if (i < args.size() && args[i].is_var() && bound.count(args[i].text) == 0) out.insert(args[i].text);
  return out;
}

bool all_vars_bound(const std::vector<Term>& args, const VarSet& bound) {
  for (const Term& t : args) {
    if (!term_is_bound(t, bound)) return false;
  }
  return true;
}

bool is_filter_predicate(std::string_view p) {
  return p == "gt" || p == "lt" || p == "neq" || p == "gte" || p == "lte" || p == "starts_with" ||
         p == "not_starts_with" || p == "string_contains";
}

// For path a wildcard is no anchor: only a bound variable, a constant or a literal.
bool path_anchor(const std::vector<Term>& args, size_t i, const VarSet& bound) {
  if (i >= args.size()) return false;
  const Term& t = args[i];
  return t.is_const() || t.is_lit() || (t.is_var() && bound.count(t.text) > 0);
}

// The binds are filled in even when the literal is not placeable, so they mean something only
// together with a true placeable. Most branches accept a literal with too few arguments and bind
// nothing, which keeps a wrong arity from being reported as a circular dependency.
Placement positive_placement(const Atom& atom, const VarSet& bound) {
  const std::string& p = atom.predicate;
  const std::vector<Term>& a = atom.args;
  if (is_filter_predicate(p)) return {all_vars_bound(a, bound), {}};
  if (p == "path") {
    if (a.empty()) return {true, {}};
    const bool ok = path_anchor(a, 0, bound) || (a.size() >= 2 && path_anchor(a, 1, bound));
    return {ok, unbound_vars(a, bound)};
  }
  if (p == "attr") {
    if (a.size() < 3) return {true, {}};
    // The second argument must be bound together with either end. With X bound, attr(X, "name", V)
    // binds V; with only V bound, it binds X.
    const bool ok = bound_at(a, 1, bound) && (bound_at(a, 0, bound) || bound_at(a, 2, bound));
    return {ok, bound_at(a, 0, bound) ? binds_if_unbound(a, 2, bound) : binds_if_unbound(a, 0, bound)};
  }
  if (p == "attr_edge") {
    if (a.size() < 5) return {true, {}};
    const bool ok = bound_at(a, 0, bound) && bound_at(a, 1, bound) && bound_at(a, 2, bound) &&
                    bound_at(a, 3, bound);
    return {ok, binds_if_unbound(a, 4, bound)};
  }
  if (p == "parent_function") {
    if (a.empty()) return {true, {}};
    return {bound_at(a, 0, bound), binds_if_unbound(a, 1, bound)};
  }
  if (p == "same_dir_module") {
    if (a.empty()) return {false, {}};
    return {bound_at(a, 0, bound), binds_if_unbound(a, 1, bound)};
  }
  if (p == "resolved_import") {
    if (a.size() < 2) return {true, {}};
    return {bound_at(a, 0, bound) || bound_at(a, 1, bound), unbound_vars(a, bound)};
  }
  if (p == "shared_import_count") {
    const bool ok = a.size() >= 2 && bound_at(a, 0, bound) && bound_at(a, 1, bound);
    return {ok, binds_if_unbound(a, 2, bound)};
  }
  // Any other predicate can be placed at once and supplies variables to the literals after it.
  return {true, unbound_vars(a, bound)};
}

std::string circular_dependency_message(const std::vector<Literal>& remaining) {
  std::string out = "datalog reorder: circular dependency, cannot place: [";
  for (size_t i = 0; i < remaining.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : debug_text(remaining[i])) {
      // Escaping quotes and backslashes keeps the border between the quoted literals clear when
      // their text contains either.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

Placement placement_score(const Literal& literal, const VarSet& bound) {
  if (literal.is_negative()) return {all_vars_bound(literal.atom.args, bound), {}};
  return positive_placement(literal.atom, bound);
}

common::Result<std::vector<Literal>, std::string> reorder_literals(const std::vector<Literal>& literals) {
  std::vector<Literal> remaining = literals;
  std::vector<Literal> output;
  output.reserve(literals.size());
  VarSet bound;
  // Each round scans again from the front, so a postponed literal goes in as soon as its variables
  // are bound. For neq(X, Y), p(X), q(Y) the rounds pick p, then q, then neq.
  while (!remaining.empty()) {
    // The size serves as the mark for "none found".
    size_t chosen = remaining.size();
    for (size_t i = 0; i < remaining.size(); ++i) {
      if (placement_score(remaining[i], bound).placeable) {
        chosen = i;
        break;
      }
    }
    if (chosen == remaining.size()) return common::fail(circular_dependency_message(remaining));
    // The binds must be taken before the literal is moved out below.
    const Placement placed = placement_score(remaining[chosen], bound);
    bound.insert(placed.binds.begin(), placed.binds.end());
    output.push_back(std::move(remaining[chosen]));
    remaining.erase(remaining.begin() + static_cast<std::ptrdiff_t>(chosen));
  }
  return output;
}

}  // namespace quor::datalog::utils
