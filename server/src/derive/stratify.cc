/*
 * Turns the rules into a graph over their head predicates, each known by its position in one
 * sorted name list, and layers that graph. Dependencies are collected twice over: as a signed
 * list, which serves the negation check and the levels, and as plain successor lists for the
 * component walk. The walk must hand out a component after those it depends on, because the levels
 * are computed in a single pass over that order. The negation check comes before the levels, so a
 * refused program gives an error and no strata.
 */
#include "derive/stratify.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

namespace quor::derive::stratify {

namespace {

using Names = std::set<std::string>;
using TypeHeads = std::map<std::string, Names>;

struct Dependency {
  size_t from;
  size_t to;
  bool negated;
};

// The value of the first key pair of the rule's first annotation of `kind`
// that has the key.
const std::string* materialized_type(const DeriveRule& rule, Annotation::Kind kind, std::string_view key) {
  for (const Annotation& a : rule.annotations) {
    if (a.kind != kind) continue;
    for (const KeyValue& kv : a.materialize.pairs) {
      if (kv.first == key) return &kv.second;
    }
  }
  return nullptr;
}

// The type a term fixes, as text, so that constants and literals match the annotation's string.
// Any other term gives nothing, which the caller takes as "may be any type".
std::optional<std::string> type_text(const datalog::Term& t) {
  if (t.is_const()) return t.text;
  if (t.is_lit()) return datalog::fmt_to_string(t.value);
  return std::nullopt;
}

// Tarjan's components over successor lists (ascending), visiting roots in
// ascending order, with explicit stacks. Components come out after the
// components they depend on.
std::vector<std::vector<size_t>> components(const std::vector<std::vector<size_t>>& succ) {
  const size_t n = succ.size();
  constexpr size_t kUnset = SIZE_MAX;
  std::vector<size_t> index(n, kUnset), low(n, 0);
  std::vector<bool> on_stack(n, false);
  std::vector<size_t> stack;
  std::vector<std::vector<size_t>> out;
  size_t counter = 0;
  struct Frame {
    size_t v;
    size_t next;
  };
  std::vector<Frame> frames;
  auto enter = [&](size_t v) {
    index[v] = low[v] = counter++;
    stack.push_back(v);
    on_stack[v] = true;
    frames.push_back(Frame{v, 0});
  };
  for (size_t root = 0; root < n; ++root) {
    if (index[root] != kUnset) continue;
    enter(root);
    while (!frames.empty()) {
      Frame& f = frames.back();
      // Copied out because enter() pushes onto frames and may reallocate it, leaving f dangling;
      // next is likewise advanced before enter() runs.
      const size_t v = f.v;
      if (f.next < succ[v].size()) {
        const size_t w = succ[v][f.next++];
        if (index[w] == kUnset) {
          // A visited node that has left the stack belongs to a finished component; letting its
          // index lower low[v] would keep v from closing its own.
          enter(w);
        } else if (on_stack[w]) {
          low[v] = std::min(low[v], index[w]);
        }
        continue;
      }
      frames.pop_back();
      // No node reachable from v leads further back on the stack, so v and everything above it
      // form one component. With 0 -> 1 -> 0, low[1] drops to 0, node 1 closes nothing, and node 0
      // then pops both.
      if (low[v] == index[v]) {
        std::vector<size_t> component;
        while (true) {
          const size_t w = stack.back();
          stack.pop_back();
          on_stack[w] = false;
          component.push_back(w);
          if (w == v) break;
        }
        out.push_back(std::move(component));
      }
      // Stands in for the step after a recursive call returns: the parent inherits how far back
      // its child reaches. A child that closed its own component has a larger index than the
      // parent, so this changes nothing then.
      if (!frames.empty()) low[frames.back().v] = std::min(low[frames.back().v], low[v]);
    }
  }
  return out;
}

}  // namespace

DeriveResult<Strata> stratify(const std::vector<DeriveRule>& rules) {
  Names derived_set;
  for (const DeriveRule& r : rules) derived_set.insert(r.rule.head.predicate);
  const std::vector<std::string> names(derived_set.begin(), derived_set.end());
  auto position = [&](const std::string& name) -> std::optional<size_t> {
    auto it = std::lower_bound(names.begin(), names.end(), name);
    if (it == names.end() || *it != name) return std::nullopt;
    return static_cast<size_t>(it - names.begin());
  };

  TypeHeads edge_heads, node_heads;
  for (const DeriveRule& r : rules) {
    if (auto* t = materialized_type(r, Annotation::Kind::Materialize, "edge_type")) {
      edge_heads[*t].insert(r.rule.head.predicate);
    }
    if (auto* t = materialized_type(r, Annotation::Kind::MaterializeNode, "node_type")) {
      node_heads[*t].insert(r.rule.head.predicate);
    }
  }
  auto all_of = [](const TypeHeads& heads) {
    Names all;
    for (const auto& [type, set] : heads) all.insert(set.begin(), set.end());
    return all;
  };
  const Names all_edge = all_of(edge_heads), all_node = all_of(node_heads);

  std::vector<Dependency> deps;
  for (const DeriveRule& r : rules) {
    const size_t from = *position(r.rule.head.predicate);
    for (const datalog::Literal& lit : r.rule.body) {
      const datalog::Atom& a = lit.atom;
      const bool negated = lit.is_negative();
      // Rule heads are matched before the store predicates, so a program that defines its own
      // "edge" depends on that head and not on the materialized types.
      if (auto to = position(a.predicate)) {
        deps.push_back({from, *to, negated});
        continue;
      }
      const TypeHeads* heads = nullptr;
      const Names* all = nullptr;
      const datalog::Term* type_term = nullptr;
      if ((a.predicate == "edge" || a.predicate == "incoming") && a.args.size() >= 3) {
        heads = &edge_heads, all = &all_edge, type_term = &a.args[2];
      } else if ((a.predicate == "node" || a.predicate == "type") && a.args.size() >= 2) {
        heads = &node_heads, all = &all_node, type_term = &a.args[1];
      } else {
        continue;
      }
      const Names* targets = all;
      if (auto text = type_text(*type_term)) {
        auto it = heads->find(*text);
        // No rule materializes this type, so the atom reads facts that no stratum has to produce
        // first.
        if (it == heads->end()) continue;
        targets = &it->second;
      }
      // With a variable type, targets is every materializing head of that sort. The literal's sign
      // carries over, so negating a stored type counts as negating each head that writes it.
      for (const std::string& m : *targets) deps.push_back({from, *position(m), negated});
    }
  }

  std::vector<std::vector<size_t>> succ(names.size());
  for (const Dependency& d : deps) succ[d.from].push_back(d.to);
  for (auto& s : succ) {
    std::sort(s.begin(), s.end());
    s.erase(std::unique(s.begin(), s.end()), s.end());
  }

  const auto comps = components(succ);
  std::vector<size_t> comp_of(names.size());
  for (size_t c = 0; c < comps.size(); ++c) {
    for (size_t v : comps[c]) comp_of[v] = c;
  }

  for (const Dependency& d : deps) {
    // A predicate that negates itself is caught too, since both ends share a component. The error
    // lists the whole component by name, not one path through it.
    if (!d.negated || comp_of[d.from] != comp_of[d.to]) continue;
    std::vector<std::string> cycle;
    for (size_t v : comps[comp_of[d.from]]) cycle.push_back(names[v]);
    std::sort(cycle.begin(), cycle.end());
    return common::fail(DeriveError::stratify(
        fmt::format("negated dependency '{}' -> '{}' lies inside a recursive cycle; stratified negation requires "
                    "the negated predicate in a strictly lower stratum",
                    names[d.from], names[d.to]),
        std::move(cycle)));
  }

  std::vector<std::set<size_t>> comp_deps(comps.size());
  for (const Dependency& d : deps) {
    if (comp_of[d.from] != comp_of[d.to]) comp_deps[comp_of[d.from]].insert(comp_of[d.to]);
  }
  // Components complete after everything they depend on, so one pass in
  // completion order settles every level.
  std::vector<uint64_t> level(comps.size(), 0);
  std::map<uint64_t, Names> by_level;
  for (size_t c = 0; c < comps.size(); ++c) {
    // Positive dependencies raise the level as well: if a reads b and b reads c, then c gets 0, b
    // 1 and a 2. Unrelated components of equal level share a stratum.
    for (size_t d : comp_deps[c]) level[c] = std::max(level[c], level[d] + 1);
    for (size_t v : comps[c]) by_level[level[c]].insert(names[v]);
  }
  Strata strata;
  for (auto& [lvl, members] : by_level) {
    strata.push_back(Stratum{lvl, std::vector<std::string>(members.begin(), members.end())});
  }
  return strata;
}

}  // namespace quor::derive::stratify
