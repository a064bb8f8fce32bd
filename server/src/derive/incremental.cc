// Incremental maintenance: delete-and-rederive over the stored facts that
// changed since an earlier result, stratum by stratum.
//
// Each stratum's input is the change of the stored facts (node and edge
// facts, and the metadata of nodes and edges present in both states) and the
// net change of the relations of lower strata. For each stratum in order:
//
//   1. over-delete: every fact with a derivation in the earlier state that
//      used a changed input is removed: a removed stored fact or lower fact
//      under a positive literal, an added one under a negated literal, a
//      changed node or edge under a metadata lookup; then, round by round,
//      the facts derived from facts removed so far;
//   2. re-derive: each removed fact that the current state still supports is
//      put back (passes repeat while one succeeds);
//   3. insert: the facts with a derivation in the current state that uses a
//      changed input (added facts under positive literals, removed ones
//      under negated literals, changed nodes or edges under lookups) are
//      derived, then the rest semi-naively.
//
// The over-delete reads the earlier state throughout: the prior store and
// the lower relations as they were; re-derive and insert read the current
// ones. A stratum none of whose inputs changed is left as it was. Programs
// with a reverse lookup of a metadata key (attr with a free node) are left
// to a scratch evaluation.
#include <algorithm>
#include <map>
#include <set>
#include <tuple>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "derive/exec.h"

namespace quor::derive::exec {

namespace {

using common::fail;
using Kind = Arg::Kind;

bool delta_attr_key(const datalog::Atom& atom) {
  const auto& args = atom.args;
  return args.size() >= 2 && args[1].is_const() &&
         (args[1].text == "name" || args[1].text == "file" || args[1].text == "type");
}

// What a body literal reads that incremental maintenance must follow.
enum class Input : uint8_t {
  None,       // a test or function of its arguments only
  Stored,     // node, edge and attribute facts (node, type, edge, incoming, attr by name/file/type)
  NodeMeta,   // a node's metadata (node_attr, attr by another key)
  EdgeMeta,   // an edge's metadata (edge_attr)
  Lower,      // a relation of a lower stratum
  Recursive,  // a relation of the literal's own stratum
};

Input input_of(const PlannedLiteral& lit) {
  const std::string& p = lit.atom.predicate;
  switch (lit.source.kind) {
    case LiteralSource::Kind::Relation: return lit.source.recursive ? Input::Recursive : Input::Lower;
    case LiteralSource::Kind::Stored:
      return p == "attr" && !delta_attr_key(lit.atom) ? Input::NodeMeta : Input::Stored;
    case LiteralSource::Kind::Builtin:
      if (p == "node_attr") return Input::NodeMeta;
      if (p == "edge_attr") return Input::EdgeMeta;
      return Input::None;
  }
  return Input::None;
}

bool maintainable(const Program& program) {
  // A reverse attribute lookup by a metadata key finds its nodes through
  // the key's values, which only the store's own index knows: the changed
  // nodes cannot be put first there.
  for (const RulePlan& plan : program.plans()) {
    for (const PlannedLiteral& step : plan.steps) {
      if (step.atom.predicate != "attr" || step.atom.args.empty() || delta_attr_key(step.atom)) continue;
      const bool reverse = step.atom.args[0].is_wildcard() || (!step.mode.empty() && step.mode[0] == ArgMode::Free);
      if (reverse) return false;
    }
  }
  return true;
}

DeriveStatus check_count(const EvalContext& ctx, size_t count, uint64_t stratum) {
  if (!ctx.options.interactive_caps || count <= ctx.limits.max_results) return {};
  return fail(DeriveError::exec(
      ExecCode::Exec001,
      fmt::format("intermediate result count {} exceeds max_intermediate_results {}", count, ctx.limits.max_results),
      stratum));
}

using FactSets = std::map<std::string, TupleSet>;

TupleSet& set_of(FactSets& sets, const std::string& name, uint32_t arity) {
  return sets.try_emplace(name, arity).first->second;
}

// Adds the live tuples (in full, not yet deleted) to the frontier.
void collect_live(const HeadTuples& tuples, const std::string& head, const RelationMap& relations,
                  FactSets& deleted, FactSets& frontier) {
  const Relation& rel = relations.at(head);
  TupleSet& gone = set_of(deleted, head, rel.full.arity());
  TupleSet& next = set_of(frontier, head, rel.full.arity());
  for (size_t i = 0; i < tuples.count; ++i) {
    const auto t = tuples.at(i);
    const uint64_t h = hash_values(t);
    if (rel.full.contains(t, h) && !gone.contains(t, h)) next.insert(t, h);
  }
}

// Moves the frontier into the deleted sets and makes it the relations' deltas.
void merge_frontier(const Stratum& s, RelationMap& relations, FactSets& deleted, FactSets& frontier) {
  for (const std::string& q : s.predicates) {
    auto rel = relations.find(q);
    if (rel == relations.end()) continue;
    TupleSet fresh(rel->second.full.arity());
    if (auto it = frontier.find(q); it != frontier.end()) fresh = std::move(it->second);
    TupleSet& gone = set_of(deleted, q, fresh.arity());
    for (size_t i = 0; i < fresh.size(); ++i) gone.insert(fresh.at(i), fresh.hash_at(i));
    rel->second.delta = std::move(fresh);
  }
  frontier.clear();
}

// Which of the tuples the rule derives in the current state: its head
// matched against each tuple, then its body evaluated once from all the
// rows so bound (a row per tuple that the head matches). A tuple is derived
// when some row that comes through the body projects on it.
// order is the rule's head_bound_order.
DeriveResult<std::vector<bool>> derives(EvalContext& ctx, const CompiledRule& rule, const std::vector<size_t>& order,
                                        const std::vector<std::span<const Value>>& tuples,
                                        const RelationMap& relations) {
  std::vector<bool> out(tuples.size(), false);
  const bool wild = std::any_of(rule.head.begin(), rule.head.end(), [](const Arg& a) { return a.kind == Kind::Wild; });
  if (wild && tuples.size() > 1) {
    // A wildcard head position keeps nothing to tell the rows of the tuples
    // apart: such a rule is asked tuple by tuple.
    for (size_t t = 0; t < tuples.size(); ++t) {
      TRY_ASSIGN(const std::vector<bool> one, derives(ctx, rule, order, {tuples[t]}, relations));
      out[t] = one[0];
    }
    return out;
  }
  const auto width = static_cast<uint32_t>(rule.vars.size());
  std::vector<uint8_t> bound(width, 0);
  for (const Arg& a : rule.head) {
    if (a.is_var()) bound[a.slot] = 1;
  }
  Rows rows(width, bound);
  std::vector<Value> cells(width, Value::integer(0));
  std::vector<uint8_t> set(width, 0);
  for (const std::span<const Value> tuple : tuples) {
    if (rule.head.size() != tuple.size()) continue;
    std::fill(set.begin(), set.end(), 0);
    bool matches = true;
    for (size_t p = 0; p < rule.head.size() && matches; ++p) {
      const Arg& a = rule.head[p];
      if (a.is_var()) {
        if (set[a.slot] && !(cells[a.slot] == tuple[p])) matches = false;
        set[a.slot] = 1;
        cells[a.slot] = tuple[p];
      } else if (a.kind != Kind::Wild && !(a.value == tuple[p])) {
        matches = false;
      }
    }
    if (matches) rows.push(cells);
  }
  TRY_ASSIGN(rows, eval_head_bound(ctx, rule, order, std::move(rows), relations));
  if (rows.empty()) return out;
  if (wild) {
    out[0] = true;
    return out;
  }
  // The head variables keep the values the tuples bound them to.
  TupleSet through(static_cast<uint32_t>(rule.head.size()));
  std::vector<Value> head;
  for (size_t i = 0; i < rows.size(); ++i) {
    head.clear();
    for (const Arg& a : rule.head) head.push_back(a.is_var() ? rows.get(i, a.slot) : a.value);
    through.insert(head);
  }
  for (size_t t = 0; t < tuples.size(); ++t) {
    if (rule.head.size() == tuples[t].size()) out[t] = through.contains(tuples[t]);
  }
  return out;
}

// The net change of a derived relation: facts it lost and facts it gained.
struct RelationChange {
  TupleSet removed;
  TupleSet added;
};

// The changes one phase reads: the stored facts as an overlay, the nodes and
// edges whose lookups may answer differently, and the lower relations.
struct SeedNarrowing;

struct PhaseInputs {
  const OverlayView* stored = nullptr;    // read by positive stored literals
  const OverlayView* opposite = nullptr;  // read by negated stored literals
  const std::vector<u128>* nodes = nullptr;
  const std::vector<SeedEdge>* edges = nullptr;
  bool deleting = false;  // over-delete: a lower relation's removed facts under positive literals
  SeedNarrowing* narrowing = nullptr;
};

// What `by_position` holds for the first position, of a positive literal
// of a lower (not recursive) relation in the rule, that reads var.
template <typename ByPosition>
std::optional<typename ByPosition::mapped_type> at_lower_position(const CompiledRule& rule, const std::string& var,
                                                                  const ByPosition& by_position) {
  for (const Step& step : rule.steps) {
    const PlannedLiteral& lit = *step.lit;
    if (lit.negated || lit.source.kind != LiteralSource::Kind::Relation || lit.source.recursive) continue;
    const auto& a = lit.atom.args;
    for (size_t j = 0; j < a.size(); ++j) {
      if (!a[j].is_var() || a[j].text != var) continue;
      if (auto it = by_position.find({lit.source.name, j}); it != by_position.end()) return it->second;
    }
  }
  return std::nullopt;
}

// The node type a variable of the rule has wherever the rule derives: one
// that a positive node(V, "T") literal requires, or, from `positions`, one
// that the facts of a lower relation hold where a positive literal of it
// reads V.
std::optional<std::string> variable_type(const CompiledRule& rule, const std::string& var,
                                         const PositionTypes* positions) {
  for (const Step& step : rule.steps) {
    const PlannedLiteral& lit = *step.lit;
    const auto& a = lit.atom.args;
    if (lit.negated || lit.source.kind != LiteralSource::Kind::Stored || lit.atom.predicate != "node" ||
        a.size() != 2 || !a[0].is_var() || a[0].text != var) {
      continue;
    }
    if (a[1].is_const()) return a[1].text;
    if (a[1].is_lit() && a[1].value.kind() == Value::Kind::Str) return std::string(a[1].value.as_str());
  }
  if (positions == nullptr) return std::nullopt;
  return at_lower_position(rule, var, *positions);
}

// The node type that the rule requires of the node the seeded literal
// reads (its first argument V), if any.
std::optional<std::string> required_node_type(const CompiledRule& rule, const PlannedLiteral& seeded,
                                              const PositionTypes* positions) {
  const auto& args = seeded.atom.args;
  if (seeded.negated || args.empty() || !args[0].is_var()) return std::nullopt;
  return variable_type(rule, args[0].text, positions);
}

}  // namespace

PositionTypes relation_position_types(const Program& program) {
  PositionTypes out;
  // Stratum by stratum, so that a rule reads only the types of relations
  // below its own; a position typed by a relation of its own stratum (a
  // recursion) is not typed, which only narrows less.
  for (const Stratum& s : program.strata()) {
    std::map<std::pair<std::string, size_t>, std::optional<std::string>> agreed;
    for (const PlanRulePair& pair : stratum_pairs(program, s)) {
      const CompiledRule& rule = program.compiled()[pair.index];
      for (size_t i = 0; i < rule.head.size(); ++i) {
        std::optional<std::string> type;
        if (rule.head[i].is_var()) type = variable_type(rule, rule.vars[rule.head[i].slot], &out);
        auto [it, fresh] = agreed.try_emplace({pair.name, i}, type);
        if (!fresh && it->second != type) it->second = std::nullopt;
      }
    }
    for (auto& [position, type] : agreed) {
      if (type) out.emplace(position, std::move(*type));
    }
  }
  return out;
}

namespace {

// A text-valued constant argument (a quoted constant or a string literal).
std::optional<std::string> constant_text(const datalog::Term& t) {
  if (t.is_const()) return t.text;
  if (t.is_lit() && t.value.kind() == Value::Kind::Str) return std::string(t.value.as_str());
  return std::nullopt;
}

// What keeps a literal that reads a node's facts from ever reading a node
// in a derivation: the node's type, or an edge of a type at one end of it.
struct NodeGuard {
  bool typed = false;   // text is the node type; else the edge type of the anchor
  std::string text;
  bool at_dst = false;  // the anchor holds the node as its destination
};

// Each end of an edge literal: the type its variable has wherever the rule
// derives, when it has one.
struct EdgeRead {
  std::optional<std::string> edge_type;  // nothing: every type
  std::optional<std::string> src_type, dst_type;
};

// What a program reads of the stored nodes and edges, rule by rule: the
// guards of its node reads (nothing: some read is unguarded) and its edge
// reads.
struct ProgramReads {
  std::optional<std::vector<NodeGuard>> node_guards = std::vector<NodeGuard>{};
  std::vector<EdgeRead> edges;
};

// The anchor of each relation position that every rule deriving the
// relation fills with a variable held at the same end of a positive stored
// edge literal of the same named type (or of a lower relation's position
// with that anchor): whatever node a fact holds there is, in the state the
// fact is derived in, an end of such an edge.
using PositionAnchors = std::map<std::pair<std::string, size_t>, NodeGuard>;

// The anchor of var in the rule: a positive stored edge literal of a named
// type that holds it at one end, else a position of a lower relation
// literal that has one.
std::optional<NodeGuard> edge_anchor_of(const CompiledRule& rule, const std::string& var,
                                        const PositionAnchors& anchors) {
  for (const Step& step : rule.steps) {
    const PlannedLiteral& lit = *step.lit;
    const std::string& p = lit.atom.predicate;
    const auto& a = lit.atom.args;
    if (lit.negated || lit.source.kind != LiteralSource::Kind::Stored || (p != "edge" && p != "incoming") ||
        a.size() != 3) {
      continue;
    }
    const std::optional<std::string> type = constant_text(a[2]);
    if (!type) continue;
    for (size_t j = 0; j < 2; ++j) {
      // incoming(D, S, T) holds the destination first.
      if (a[j].is_var() && a[j].text == var) return NodeGuard{false, *type, (j == 1) != (p == "incoming")};
    }
  }
  return at_lower_position(rule, var, anchors);
}

PositionAnchors relation_position_anchors(const Program& program) {
  PositionAnchors out;
  // Stratum by stratum, as for the position types: a position anchored
  // only through a relation of its own stratum is not anchored.
  for (const Stratum& s : program.strata()) {
    std::map<std::pair<std::string, size_t>, std::optional<NodeGuard>> agreed;
    for (const PlanRulePair& pair : stratum_pairs(program, s)) {
      const CompiledRule& rule = program.compiled()[pair.index];
      for (size_t i = 0; i < rule.head.size(); ++i) {
        std::optional<NodeGuard> anchor;
        if (rule.head[i].is_var()) anchor = edge_anchor_of(rule, rule.vars[rule.head[i].slot], out);
        auto [it, fresh] = agreed.try_emplace({pair.name, i}, anchor);
        const bool same = it->second && anchor && it->second->text == anchor->text &&
                          it->second->at_dst == anchor->at_dst;
        if (!fresh && !same) it->second = std::nullopt;
      }
    }
    for (auto& [position, anchor] : agreed) {
      if (anchor) out.emplace(position, std::move(*anchor));
    }
  }
  return out;
}

std::optional<NodeGuard> guard_of(const CompiledRule& rule, const std::string& var, const PositionTypes& positions,
                                  const PositionAnchors& anchors) {
  if (auto type = variable_type(rule, var, &positions)) return NodeGuard{true, std::move(*type), false};
  return edge_anchor_of(rule, var, anchors);
}

ProgramReads program_reads(const Program& program) {
  ProgramReads out;
  const PositionTypes positions = relation_position_types(program);
  const PositionAnchors anchors = relation_position_anchors(program);
  for (const CompiledRule& rule : program.compiled()) {
    for (const Step& step : rule.steps) {
      const PlannedLiteral& lit = *step.lit;
      const std::string& p = lit.atom.predicate;
      const auto& a = lit.atom.args;
      if (lit.source.kind == LiteralSource::Kind::Relation) continue;
      const bool stored = lit.source.kind == LiteralSource::Kind::Stored;
      const bool builtin = !stored;
      if (stored && (p == "node" || p == "type")) {
        const std::optional<std::string> type = a.size() == 2 ? constant_text(a[1]) : std::nullopt;
        if (!type) {
          out.node_guards.reset();
        } else if (out.node_guards) {
          out.node_guards->push_back(NodeGuard{true, *type, false});
        }
      } else if ((stored && p == "attr") || (builtin && p == "node_attr")) {
        std::optional<NodeGuard> guard;
        if (!a.empty() && a[0].is_var()) guard = guard_of(rule, a[0].text, positions, anchors);
        if (!guard) {
          out.node_guards.reset();
        } else if (out.node_guards) {
          out.node_guards->push_back(std::move(*guard));
        }
      } else if ((stored && (p == "edge" || p == "incoming")) || (builtin && p == "edge_attr")) {
        EdgeRead read;
        if (a.size() >= 3) read.edge_type = constant_text(a[2]);
        auto end_type = [&](size_t j) -> std::optional<std::string> {
          if (j >= a.size() || !a[j].is_var()) return std::nullopt;
          return variable_type(rule, a[j].text, &positions);
        };
        const bool reversed = p == "incoming";
        read.src_type = end_type(reversed ? 1 : 0);
        read.dst_type = end_type(reversed ? 0 : 1);
        out.edges.push_back(std::move(read));
      }
    }
  }
  if (out.node_guards) {
    // Typed guards first: they answer without a lookup.
    auto key = [](const NodeGuard& g) { return std::make_tuple(!g.typed, std::string_view(g.text), g.at_dst); };
    std::vector<NodeGuard>& guards = *out.node_guards;
    std::sort(guards.begin(), guards.end(), [&](const NodeGuard& x, const NodeGuard& y) { return key(x) < key(y); });
    guards.erase(std::unique(guards.begin(), guards.end(),
                             [&](const NodeGuard& x, const NodeGuard& y) { return key(x) == key(y); }),
                 guards.end());
  }
  return out;
}

// The type of a changed node in the earlier or the later state, where the
// delta tells it.
// The narrowing of what a program reads and the seeding of its maintenance
// both take them from here, so the two cannot disagree on a node's type.
struct ChangedTypes {
  std::unordered_map<u128, std::string_view, common::U128Hash> before, after;
  void add(const std::vector<Tuple>& facts, bool later) {
    for (const Tuple& t : facts) {
      if (t.size() >= 2 && t[0].kind() == Value::Kind::Id && t[1].kind() == Value::Kind::Str) {
        (later ? after : before).emplace(t[0].as_id(), t[1].as_str());
      }
    }
  }
  // The removed and added node facts' types, then the unchanged type of each
  // node whose metadata alone changed. The views point into the delta.
  static ChangedTypes of(const BaseFactDelta& delta) {
    ChangedTypes types;
    types.add(delta.removed_nodes, false);
    types.add(delta.added_nodes, true);
    if (delta.metadata_nodes) {
      for (const auto& c : *delta.metadata_nodes) {
        types.before.emplace(c.id, c.type);
        types.after.emplace(c.id, c.type);
      }
    }
    return types;
  }
};

std::optional<u128> edge_end(const Tuple& t, bool dst) {
  if (t.size() != 3 || t[0].kind() != Value::Kind::Id || t[2].kind() != Value::Kind::Id) return std::nullopt;
  return dst ? t[2].as_id() : t[0].as_id();
}

}  // namespace

std::optional<BaseFactDelta> readable_part(const BaseFactDelta& delta, const Program& program,
                                           const HasEdgeAt& has_edge_after, size_t most_lookups) {
  const ProgramReads reads = program_reads(program);
  bool left_out = false;
  BaseFactDelta out;

  // Nodes: read when some guard lets a derivation bind them in one of the
  // states: of a type a guard names there, or at an anchoring edge.
  const bool narrow_nodes = delta.metadata_nodes.has_value() && reads.node_guards.has_value();
  std::unordered_set<u128, common::U128Hash> read;
  if (narrow_nodes) {
    std::set<std::string_view> guard_types;
    std::vector<const NodeGuard*> anchors;
    for (const NodeGuard& g : *reads.node_guards) {
      if (g.typed) {
        guard_types.insert(g.text);
      } else {
        anchors.push_back(&g);
      }
    }
    auto of_guarded_type = [&](u128 id, std::string_view type) {
      if (guard_types.contains(type)) read.insert(id);
    };
    auto each_changed = [&](auto&& visit) {
      for (const SharedTuples* facts : {&delta.removed_nodes, &delta.added_nodes}) {
        for (const Tuple& t : *facts) {
          if (t.size() >= 2 && t[0].kind() == Value::Kind::Id && t[1].kind() == Value::Kind::Str) {
            visit(t[0].as_id(), t[1].as_str());
          }
        }
      }
      for (const auto& c : *delta.metadata_nodes) visit(c.id, std::string_view(c.type));
    };
    each_changed(of_guarded_type);
    if (!anchors.empty()) {
      // An edge of the anchor's type at the node's end in the earlier state
      // is either still there or among the removed edges.
      std::set<std::tuple<std::string_view, bool, u128>> removed_ends;
      for (const Tuple& t : delta.removed_edges) {
        if (t.size() != 3 || t[1].kind() != Value::Kind::Str) continue;
        for (const bool dst : {false, true}) {
          if (const auto end = edge_end(t, dst)) removed_ends.emplace(t[1].as_str(), dst, *end);
        }
      }
      std::vector<u128> unguarded;
      std::unordered_set<u128, common::U128Hash> seen;
      each_changed([&](u128 id, std::string_view) {
        if (!read.contains(id) && seen.insert(id).second) unguarded.push_back(id);
      });
      // Past the lookups allowed, every such node counts as read: the
      // maintenance then walks them as it would without the narrowing.
      const bool look_up = unguarded.size() <= most_lookups;
      for (const u128 id : unguarded) {
        for (const NodeGuard* g : anchors) {
          if (!look_up || removed_ends.contains({g->text, g->at_dst, id}) || has_edge_after(id, g->text, g->at_dst)) {
            read.insert(id);
            break;
          }
        }
      }
    }
  }
  auto is_read = [&](const Tuple& t) {
    return t.empty() || t[0].kind() != Value::Kind::Id || read.contains(t[0].as_id());
  };
  auto keep_nodes = [&](const SharedTuples& from, SharedTuples& to) {
    // A list read whole is shared, not copied.
    if (!narrow_nodes || std::all_of(from.begin(), from.end(), is_read)) {
      to = from;
      return;
    }
    for (const Tuple& t : from) {
      if (is_read(t)) {
        to.push_back(t);
      } else {
        left_out = true;
      }
    }
  };
  keep_nodes(delta.removed_nodes, out.removed_nodes);
  keep_nodes(delta.added_nodes, out.added_nodes);
  if (delta.metadata_nodes) {
    out.metadata_nodes.emplace();
    for (const auto& c : *delta.metadata_nodes) {
      if (!narrow_nodes || read.contains(c.id)) {
        out.metadata_nodes->push_back(c);
      } else {
        left_out = true;
      }
    }
  }

  // Edges: read unless each literal of their type holds an end of a type
  // the delta shows the node not to have in the edge's state.
  if (!delta.removed_edges.empty() || !delta.added_edges.empty()) {
    const ChangedTypes types = ChangedTypes::of(delta);
    auto read_edge = [&](const Tuple& t, bool later) {
      if (t.size() != 3 || t[1].kind() != Value::Kind::Str) return true;
      const auto& known = later ? types.after : types.before;
      auto other_type = [&](const std::optional<std::string>& want, bool dst) {
        const std::optional<u128> end = edge_end(t, dst);
        if (!want || !end) return false;
        const auto it = known.find(*end);
        return it != known.end() && it->second != *want;
      };
      for (const EdgeRead& r : reads.edges) {
        if (r.edge_type && *r.edge_type != t[1].as_str()) continue;
        if (!other_type(r.src_type, false) && !other_type(r.dst_type, true)) return true;
      }
      return false;
    };
    auto keep_edges = [&](const std::vector<Tuple>& from, std::vector<Tuple>& to, bool later) {
      for (const Tuple& t : from) {
        if (read_edge(t, later)) {
          to.push_back(t);
        } else {
          left_out = true;
        }
      }
    };
    keep_edges(delta.removed_edges, out.removed_edges, false);
    keep_edges(delta.added_edges, out.added_edges, true);
  }
  if (!left_out) return std::nullopt;
  out.metadata_edges = delta.metadata_edges;
  out.node_metadata = delta.node_metadata;
  return out;
}

bool delta_is_empty(const BaseFactDelta& delta) {
  return delta.added_nodes.empty() && delta.removed_nodes.empty() && delta.added_edges.empty() &&
         delta.removed_edges.empty() && delta.metadata_nodes && delta.metadata_nodes->empty() &&
         delta.metadata_edges && delta.metadata_edges->empty();
}

namespace {

// Seeds narrowed to the changed nodes of one type. A rule that requires its
// seeded node to be of type T (node(V, "T") beside attr(V, "file", F), or
// beside a metadata lookup of V) can derive nothing from a changed node of
// another type: the node's type in the state the phase reads is the one its
// changed fact (or, for a metadata change, its unchanged fact) carries.
struct SeedNarrowing {
  const BaseFactDelta* delta = nullptr;
  PositionTypes positions;  // the typed positions of the program's relations
  ChangedTypes types;  // known types of changed nodes, viewing into the delta
  std::map<std::pair<bool, std::string>, OverlayView> overlays;
  std::map<std::pair<bool, std::string>, std::vector<u128>> nodes;

  // The removed (deleting) or added node facts of the type, no edges.
  const OverlayView& overlay(bool deleting, const std::string& type) {
    auto [it, fresh] = overlays.try_emplace({deleting, type});
    if (fresh) {
      for (const Tuple& t : deleting ? delta->removed_nodes : delta->added_nodes) {
        if (t.size() == 4 && t[1].kind() == Value::Kind::Str && t[1].as_str() == type) {
          it->second.insert_node(ViewNode{t[0].as_id(), std::string(t[1].as_str()), std::string(t[2].as_str()),
                                          std::string(t[3].as_str())});
        }
      }
    }
    return it->second;
  }
  // The ids of from without those whose metadata text in the phase's state
  // is known and cannot hold the top-level member key: it names it nowhere
  // (and has no escape that could spell it).
  const std::vector<u128>& with_key(bool deleting, const std::string& key, const std::vector<u128>& from) {
    auto [it, fresh] = keyed.try_emplace(std::tuple{deleting, key, &from});
    if (fresh) {
      const auto& texts = deleting ? delta->node_metadata->before : delta->node_metadata->after;
      const std::string quoted = "\"" + key + "\"";
      for (const u128 id : from) {
        auto t = texts.find(id);
        if (t == texts.end() || t->second.find('\\') != std::string::npos || t->second.find(quoted) != std::string::npos) {
          it->second.push_back(id);
        }
      }
    }
    return it->second;
  }
  std::map<std::tuple<bool, std::string, const std::vector<u128>*>, std::vector<u128>> keyed;

  // The ids of all whose type is known and differs from type left out.
  const std::vector<u128>& ids(bool deleting, const std::string& type, const std::vector<u128>& all) {
    auto [it, fresh] = nodes.try_emplace({deleting, type});
    if (fresh) {
      const auto& known = deleting ? types.before : types.after;
      for (const u128 id : all) {
        auto t = known.find(id);
        if (t == known.end() || t->second == type) it->second.push_back(id);
      }
    }
    return it->second;
  }
};

// The metadata key a node_attr(V, "key", X) literal names, when its text
// is written plainly in a JSON member name (no quote, backslash or control
// character), so that a metadata text without it cannot hold the member.
std::optional<std::string> named_metadata_key(const PlannedLiteral& lit) {
  const auto& args = lit.atom.args;
  if (lit.negated || lit.atom.predicate != "node_attr" || args.size() < 2) return std::nullopt;
  std::string key;
  if (args[1].is_const()) {
    key = args[1].text;
  } else if (args[1].is_lit() && args[1].value.kind() == Value::Kind::Str) {
    key = std::string(args[1].value.as_str());
  } else {
    return std::nullopt;
  }
  if (std::any_of(key.begin(), key.end(), [](char c) { return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20; })) {
    return std::nullopt;
  }
  return key;
}

// The metadata seeds of a literal: the changed nodes, narrowed to the
// literal's required type and to those whose metadata can hold its key.
const std::vector<u128>* metadata_seeds(const CompiledRule& rule, const PlannedLiteral& lit, const PhaseInputs& in) {
  const std::vector<u128>* ids = in.nodes;
  if (in.narrowing == nullptr || lit.negated) return ids;
  if (const auto type = required_node_type(rule, lit, &in.narrowing->positions)) ids = &in.narrowing->ids(in.deleting, *type, *ids);
  if (in.narrowing->delta->node_metadata) {
    if (const auto key = named_metadata_key(lit)) ids = &in.narrowing->with_key(in.deleting, *key, *ids);
  }
  return ids;
}

// Whether a stored literal reads a kind of fact (node or edge facts) that
// the changed facts hold none of: seeded there, the rule would evaluate the
// steps planned before it over the whole store only to find no seed.
bool lacks_read_kind(const PlannedLiteral& lit, const OverlayView& facts) {
  const std::string& p = lit.atom.predicate;
  if (p == "node" || p == "type" || p == "attr") return facts.node_count() == 0;
  if (p == "edge" || p == "incoming") return facts.edge_count() == 0;
  return false;
}

// The one node type a literal's changed nodes can take, by the relation
// positions typed over the program, when the phase narrows; none otherwise
// (and for a negated literal, whose seeds are never narrowed).
std::optional<std::string> narrowed_type(const CompiledRule& rule, const PlannedLiteral& lit, const PhaseInputs& in) {
  if (in.narrowing == nullptr || lit.negated) return std::nullopt;
  return required_node_type(rule, lit, &in.narrowing->positions);
}

// Prepares the seed of step k of a rule for one phase: the spec, the seed
// source or the lower relation's delta it reads; false when the step reads
// no change.
bool prepare_seed(EvalContext& ctx, const CompiledRule& rule, const Step& step, const PhaseInputs& in,
                  std::map<std::string, RelationChange>& lower, RelationMap& relations, SeedSpec& spec) {
  const PlannedLiteral& lit = *step.lit;
  spec = SeedSpec{};
  const bool node_literal = lit.atom.predicate == "node" || lit.atom.predicate == "attr";
  const std::optional<std::string> narrow_to = narrowed_type(rule, lit, in);
  switch (input_of(lit)) {
    case Input::None:
    case Input::Recursive: return false;
    case Input::Stored: {
      const OverlayView* facts = lit.negated ? in.opposite : in.stored;
      if (facts == nullptr || facts->empty() || lacks_read_kind(lit, *facts)) return false;
      // A node literal reads only the seed's nodes: those of the required
      // type are enough.
      if (narrow_to && node_literal && lit.source.kind == LiteralSource::Kind::Stored) {
        facts = &in.narrowing->overlay(in.deleting, *narrow_to);
        if (facts->empty()) return false;
      }
      ctx.seed_source = facts;
      if (lit.negated) {
        spec.kind = SeedSpec::Kind::Join;
        spec.recheck = !in.deleting;
      }
      return true;
    }
    case Input::NodeMeta: {
      if (in.nodes == nullptr || in.nodes->empty()) return false;
      const std::vector<u128>* ids = metadata_seeds(rule, lit, in);
      if (ids->empty()) return false;
      spec.kind = SeedSpec::Kind::Nodes;
      spec.nodes = ids;
      return true;
    }
    case Input::EdgeMeta:
      if (in.edges == nullptr || in.edges->empty()) return false;
      spec.kind = SeedSpec::Kind::Edges;
      spec.edges = in.edges;
      return true;
    case Input::Lower: {
      auto change = lower.find(lit.source.name);
      auto rel = relations.find(lit.source.name);
      if (change == lower.end() || rel == relations.end()) return false;
      // Positive literals read the lost facts when deleting and the gained
      // ones when inserting; negated literals the other way round.
      const bool removed = in.deleting != lit.negated;
      const TupleSet& facts = removed ? change->second.removed : change->second.added;
      if (facts.empty()) return false;
      rel->second.delta = facts;
      if (lit.negated) {
        spec.kind = SeedSpec::Kind::Join;
        spec.recheck = !in.deleting;
      }
      return true;
    }
  }
  return false;
}

// Whether step k of a rule reads a change of the phase that gives it a
// seed: what prepare_seed would find, narrowing included, without setting
// anything up.
bool step_reads_change(const CompiledRule& rule, const Step& step, const PhaseInputs& in,
                       const std::map<std::string, RelationChange>& lower) {
  const PlannedLiteral& lit = *step.lit;
  const bool node_literal = lit.atom.predicate == "node" || lit.atom.predicate == "attr";
  const std::optional<std::string> narrow_to = narrowed_type(rule, lit, in);
  switch (input_of(lit)) {
    case Input::None:
    case Input::Recursive: return false;
    case Input::Stored: {
      const OverlayView* facts = lit.negated ? in.opposite : in.stored;
      if (facts == nullptr || facts->empty() || lacks_read_kind(lit, *facts)) return false;
      if (narrow_to && node_literal && lit.source.kind == LiteralSource::Kind::Stored) {
        return !in.narrowing->overlay(in.deleting, *narrow_to).empty();
      }
      return true;
    }
    case Input::NodeMeta: {
      if (in.nodes == nullptr || in.nodes->empty()) return false;
      return !metadata_seeds(rule, lit, in)->empty();
    }
    case Input::EdgeMeta: return in.edges != nullptr && !in.edges->empty();
    case Input::Lower: {
      auto change = lower.find(lit.source.name);
      if (change == lower.end()) return false;
      const bool removed = in.deleting != lit.negated;
      return !(removed ? change->second.removed : change->second.added).empty();
    }
  }
  return false;
}

// Whether any step of the stratum's rules gets a seed from the phase's
// change (a stratum without one derives and deletes nothing).
bool stratum_reads_change(const Program& program, const std::vector<PlanRulePair>& rules, const PhaseInputs& in,
                          const std::map<std::string, RelationChange>& lower) {
  for (const PlanRulePair& pair : rules) {
    const CompiledRule& rule = program.compiled()[pair.index];
    for (const Step& step : rule.steps) {
      if (step_reads_change(rule, step, in, lower)) return true;
    }
  }
  return false;
}

// Evaluates every rule of a stratum once per step that reads this phase's
// change, seeded with that change, and hands each result to `each`.
template <class Each>
DeriveStatus eval_seeds(EvalContext& ctx, const Program& program, const std::vector<PlanRulePair>& rules,
                        const PhaseInputs& in, std::map<std::string, RelationChange>& lower, RelationMap& relations,
                        Each&& each) {
  for (const PlanRulePair& pair : rules) {
    const CompiledRule& rule = program.compiled()[pair.index];
    for (size_t k = 0; k < rule.steps.size(); ++k) {
      SeedSpec spec;
      if (!prepare_seed(ctx, rule, rule.steps[k], in, lower, relations, spec)) continue;
      TRY_ASSIGN(HeadTuples tuples, eval_seeded_rule(ctx, rule, relations, k, &spec));
      TRY(each(pair, tuples));
    }
  }
  return {};
}

DeriveStatus over_delete(EvalContext& ctx, const Program& program, const Stratum& s,
                         const std::vector<PlanRulePair>& rules, const PhaseInputs& in,
                         std::map<std::string, RelationChange>& lower, RelationMap& relations, FactSets& deleted) {
  const uint64_t i = s.index;
  ctx.current_stratum = i;
  for (const std::string& p : s.predicates) {
    if (auto it = relations.find(p); it != relations.end()) it->second.delta.clear();
  }
  FactSets frontier;
  TRY(eval_seeds(ctx, program, rules, in, lower, relations, [&](const PlanRulePair& pair, const HeadTuples& tuples) -> DeriveStatus {
    TRY(check_count(ctx, tuples.count, i));
    collect_live(tuples, pair.name, relations, deleted, frontier);
    return {};
  }));
  merge_frontier(s, relations, deleted, frontier);
  for (uint64_t round = 0;;) {
    const bool pending = std::any_of(s.predicates.begin(), s.predicates.end(), [&](const std::string& p) {
      auto it = relations.find(p);
      return it != relations.end() && !it->second.delta.empty();
    });
    if (!pending) return {};
    if (++round > ctx.iteration_cap) {
      return fail(DeriveError::exec(
          ExecCode::Exec002, fmt::format("over-delete did not reach fixpoint within {} iterations", ctx.iteration_cap),
          i));
    }
    TRY(check_cancel(ctx, i));
    for (const PlanRulePair& pair : rules) {
      const CompiledRule& rule = program.compiled()[pair.index];
      for (size_t k = 0; k < rule.steps.size(); ++k) {
        const PlannedLiteral& lit = *rule.steps[k].lit;
        if (lit.negated || lit.source.kind != LiteralSource::Kind::Relation || !lit.source.recursive ||
            !std::binary_search(s.predicates.begin(), s.predicates.end(), lit.source.name)) {
          continue;
        }
        TRY_ASSIGN(HeadTuples tuples, eval_seeded_step(ctx, rule, relations, true, k));
        TRY(check_count(ctx, tuples.count, i));
        collect_live(tuples, pair.name, relations, deleted, frontier);
      }
    }
    merge_frontier(s, relations, deleted, frontier);
  }
}

DeriveStatus rederive(EvalContext& ctx, const Program& program, const Stratum& s,
                      const std::vector<PlanRulePair>& rules, RelationMap& relations, const FactSets& deleted) {
  ctx.current_stratum = s.index;
  struct Candidate {
    const std::string* predicate;
    const TupleSet* set;
    size_t index;
  };
  std::vector<Candidate> candidates;
  for (const auto& [name, set] : deleted) {
    for (size_t t = 0; t < set.size(); ++t) candidates.push_back(Candidate{&name, &set, t});
  }
  if (candidates.empty()) return {};
  std::vector<std::vector<size_t>> orders;
  orders.reserve(rules.size());
  for (const PlanRulePair& pair : rules) orders.push_back(head_bound_order(program.compiled()[pair.index]));
  bool progress = true;
  while (progress && !candidates.empty()) {
    progress = false;
    // Each rule is asked once per pass about every candidate of its head
    // that no rule has put back yet. What a rule puts back goes into the
    // relation at once, so the rules asked after it in the same pass can
    // derive from it (the asked tuples live in the deleted sets, never in
    // the relations themselves).
    std::vector<bool> back(candidates.size(), false);
    for (size_t r = 0; r < rules.size(); ++r) {
      const PlanRulePair& pair = rules[r];
      std::vector<size_t> asked;
      std::vector<std::span<const Value>> tuples;
      for (size_t c = 0; c < candidates.size(); ++c) {
        if (back[c] || *candidates[c].predicate != pair.name) continue;
        asked.push_back(c);
        tuples.push_back(candidates[c].set->at(candidates[c].index));
      }
      if (tuples.empty()) continue;
      TRY_ASSIGN(const std::vector<bool> derived,
                 derives(ctx, program.compiled()[pair.index], orders[r], tuples, relations));
      TupleSet& full = relations.at(pair.name).full;
      for (size_t k = 0; k < asked.size(); ++k) {
        if (!derived[k]) continue;
        const Candidate& c = candidates[asked[k]];
        full.insert(c.set->at(c.index), c.set->hash_at(c.index));
        back[asked[k]] = true;
        progress = true;
      }
    }
    std::vector<Candidate> kept;
    for (size_t c = 0; c < candidates.size(); ++c) {
      if (!back[c]) kept.push_back(candidates[c]);
    }
    candidates = std::move(kept);
  }
  return {};
}

DeriveStatus insert_stratum(EvalContext& ctx, const Program& program, const Stratum& s, const std::vector<PlanRulePair>& rules,
                    const PhaseInputs& in, std::map<std::string, RelationChange>& lower, RelationMap& relations) {
  ctx.current_stratum = s.index;
  for (const std::string& p : s.predicates) relations.at(p).delta.clear();
  RoundFacts round;
  TRY(eval_seeds(ctx, program, rules, in, lower, relations, [&](const PlanRulePair& pair, const HeadTuples& tuples) {
    return collect_round_facts(ctx, program, pair.name, tuples, relations, round, s.index);
  }));
  TRY(merge_round_facts(ctx, s, relations, round));
  return run_recursive_rounds(ctx, program, s, relations);
}

// The node ids of facts, ascending, each once.
void add_node_ids(const std::vector<Tuple>& facts, std::vector<u128>& out) {
  for (const Tuple& t : facts) {
    if (!t.empty() && t[0].kind() == Value::Kind::Id) out.push_back(t[0].as_id());
  }
}

void add_edge_keys(const std::vector<Tuple>& facts, std::vector<SeedEdge>& out) {
  for (const Tuple& t : facts) {
    if (t.size() == 3 && t[0].kind() == Value::Kind::Id && t[1].kind() == Value::Kind::Str &&
        t[2].kind() == Value::Kind::Id) {
      out.push_back(SeedEdge{t[0].as_id(), std::string(t[1].as_str()), t[2].as_id()});
    }
  }
}

template <class T>
void sort_unique(std::vector<T>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

// The keys present in both digest lists (each ascending by key) whose
// digests differ.
template <class Key, class Digests>
void changed_keys(const Digests& before, const Digests& after, std::vector<Key>& out) {
  auto a = before.begin();
  auto b = after.begin();
  while (a != before.end() && b != after.end()) {
    if (a->key < b->key) {
      ++a;
    } else if (b->key < a->key) {
      ++b;
    } else {
      if (a->digest != b->digest) out.push_back(Key(a->key));
      ++a;
      ++b;
    }
  }
}

// What the program reads of the metadata.
struct MetadataUse {
  bool nodes = false;
  bool edges = false;
  bool generation = false;  // some lookup reads "_generation", or a key it does not name
};

MetadataUse metadata_use(const Program& program) {
  MetadataUse use;
  for (const CompiledRule& rule : program.compiled()) {
    for (const Step& step : rule.steps) {
      const Input in = input_of(*step.lit);
      use.nodes = use.nodes || in == Input::NodeMeta;
      use.edges = use.edges || in == Input::EdgeMeta;
      if (in != Input::NodeMeta && in != Input::EdgeMeta) continue;
      // node_attr(N, Key, V) and attr(N, Key, V) name the key second,
      // edge_attr(S, D, Type, Key, V) fourth.
      const auto& args = step.lit->atom.args;
      const size_t at = in == Input::EdgeMeta ? 3 : 1;
      const bool named = at < args.size() && ((args[at].is_const() && args[at].text != "_generation") ||
                                              (args[at].is_lit() && args[at].value.kind() == Value::Kind::Str &&
                                               args[at].value.as_str() != "_generation"));
      use.generation = use.generation || !named;
    }
  }
  return use;
}

// The facts of set without those of other.
TupleSet without(const TupleSet& set, const TupleSet& other) {
  TupleSet out(set.arity());
  for (size_t i = 0; i < set.size(); ++i) {
    if (!other.contains(set.at(i), set.hash_at(i))) out.insert(set.at(i), set.hash_at(i));
  }
  return out;
}

// The prior relations as the maintenance reads them: every relation has its
// entry from the start, and its facts are put in (indexed) only when a
// stratum that derives it is maintained or a rule body reads it; the others
// stay as they were and are not read. While a stratum over-deletes, the
// changed lower relations it reads are read as they were before their
// change.
class PriorRelations final : public LazyRelations {
 public:
  // Nothing when prior does not fit the program: a relation of no stratum,
  // a tuple of another arity, or a stratum's relation missing.
  // The relations of `hashed` (each the facts of its prior list) are taken
  // as they are, already indexed.
  static std::optional<PriorRelations> open(const DerivedRelations& prior, const Program& program,
                                            RelationMap hashed) {
    PriorRelations out;
    out.prior_ = &prior;
    for (const auto& [name, list] : prior) {
      bool known = false;
      for (const Stratum& s : program.strata()) {
        if (std::binary_search(s.predicates.begin(), s.predicates.end(), name)) known = true;
      }
      const auto arity = program.arities().find(name);
      if (!known || arity == program.arities().end()) return std::nullopt;
      for (const Tuple& t : list) {
        if (t.size() != arity->second) return std::nullopt;
      }
      out.relations.emplace(name, Relation(arity->second));
    }
    for (const Stratum& s : program.strata()) {
      for (const std::string& p : s.predicates) {
        if (!out.relations.contains(p)) return std::nullopt;
      }
    }
    for (auto& [name, given] : hashed) {
      auto rel = out.relations.find(name);
      if (rel == out.relations.end() || given.full.arity() != rel->second.full.arity() ||
          given.full.size() != prior.at(name).size()) {
        continue;
      }
      given.delta = TupleSet(given.full.arity());
      rel->second = std::move(given);
      out.indexed_.insert(name);
    }
    return out;
  }

  PriorRelations(PriorRelations&&) = default;

  // The indexed relations, moved out (their deltas emptied).
  RelationMap take_indexed() {
    RelationMap out;
    for (const std::string& name : indexed_) {
      Relation& rel = relations.at(name);
      rel.delta.clear();
      out.emplace(name, std::move(rel));
    }
    indexed_.clear();
    return out;
  }

  // Indexes the relations that the stratum's rules derive (those they read
  // are indexed as they are read).
  void prepare(const Stratum& s) {
    for (const std::string& p : s.predicates) index(p);
  }

  // Until end_earlier: the relations of lower (the net changes of the
  // strata done so far) among `read` are read as they were before.
  void begin_earlier(const std::map<std::string, RelationChange>& lower, std::set<std::string> read) {
    lower_ = &lower;
    read_ = std::move(read);
  }
  // Puts the relations read as they were back to their current facts.
  void end_earlier() {
    for (const std::string& name : swapped_) std::swap(relations.at(name).full, earlier_.at(name));
    swapped_.clear();
    lower_ = nullptr;
    read_.clear();
  }

  void load(const std::string& name) override {
    index(name);
    if (!reads_earlier(name) || swapped_.contains(name)) return;
    // Built once, when a stratum first over-deletes from it (a lower
    // relation does not change after its own stratum).
    auto it = earlier_.find(name);
    if (it == earlier_.end()) {
      const RelationChange& change = lower_->at(name);
      // A copy keeps the current set's hash table, and a change without
      // gained facts (a delete's) leaves it as it is: only the lost facts go
      // in, where building the set tuple by tuple would hash every one.
      TupleSet before = relations.at(name).full;
      before.erase_all(change.added);
      for (size_t t = 0; t < change.removed.size(); ++t) {
        before.insert(change.removed.at(t), change.removed.hash_at(t));
      }
      it = earlier_.emplace(name, std::move(before)).first;
    }
    std::swap(relations.at(name).full, it->second);
    swapped_.insert(name);
  }

  bool empty(const std::string& name) const override { return size(name) == 0; }

  size_t size(const std::string& name) const override {
    // A relation is indexed before it changes: one not indexed, or read
    // as it was, has the facts of its prior list.
    if (reads_earlier(name) || !indexed_.contains(name)) return prior_->at(name).size();
    return relations.at(name).full.size();
  }

  RelationMap relations;

 private:
  PriorRelations() = default;

  bool reads_earlier(const std::string& name) const {
    return lower_ != nullptr && read_.contains(name) && lower_->contains(name);
  }

  void index(const std::string& name) {
    auto rel = relations.find(name);
    if (rel == relations.end() || !indexed_.insert(name).second) return;
    const std::vector<Tuple>& list = prior_->at(name);
    // Room for what the maintenance adds, so that its first additions do
    // not grow (and rehash) the whole set.
    rel->second.full.reserve(list.size() + list.size() / 4 + 16);
    for (const Tuple& t : list) rel->second.full.insert(t);
  }

  const DerivedRelations* prior_ = nullptr;
  std::set<std::string> indexed_;
  const std::map<std::string, RelationChange>* lower_ = nullptr;
  std::set<std::string> read_;
  std::map<std::string, TupleSet> earlier_;  // the lower relations as they were, once built
  std::set<std::string> swapped_;            // those read as they were now
};

// The prior list's facts by the hashed set of removed ones, each prior fact
// hashed: the way for a list out of value order.
std::vector<Tuple> changed_list_by_hash(std::vector<Tuple>* take, const std::vector<Tuple>& prior,
                                        const TupleSet& removed, std::vector<Tuple> gained) {
  std::vector<Tuple> out;
  out.reserve(prior.size() + gained.size());
  auto g = gained.begin();
  for (size_t i = 0; i < prior.size(); ++i) {
    const Tuple& t = prior[i];
    if (!removed.empty() && removed.contains(t)) continue;
    while (g != gained.end() && tuple_less(*g, t)) out.push_back(std::move(*g++));
    if (take != nullptr) {
      out.push_back(std::move((*take)[i]));
    } else {
      out.push_back(t);
    }
  }
  while (g != gained.end()) out.push_back(std::move(*g++));
  return out;
}

}  // namespace

std::vector<Tuple> changed_list(std::vector<Tuple>* take, const std::vector<Tuple>& prior, const TupleSet& removed,
                                const TupleSet& added) {
  std::vector<Tuple> gained = added.tuples();
  std::sort(gained.begin(), gained.end(), tuple_less);
  std::vector<Tuple> lost = removed.tuples();
  std::sort(lost.begin(), lost.end(), tuple_less);
  // Where the lost facts stand in the list and where the gained ones go,
  // found by binary search: a change of a few facts then costs the moves of
  // the list, not a hash of each of its facts (over a large project its
  // relations hold hundreds of thousands).
  std::vector<size_t> gone;
  gone.reserve(lost.size());
  for (auto from = prior.begin(); const Tuple& t : lost) {
    from = std::lower_bound(from, prior.end(), t, tuple_less);
    if (from == prior.end() || *from != t) return changed_list_by_hash(take, prior, removed, std::move(gained));
    gone.push_back(static_cast<size_t>(from - prior.begin()));
    ++from;
  }
  std::vector<size_t> at;
  at.reserve(gained.size());
  for (auto from = prior.begin(); const Tuple& t : gained) {
    from = std::lower_bound(from, prior.end(), t, tuple_less);
    at.push_back(static_cast<size_t>(from - prior.begin()));
  }
  std::vector<Tuple> out;
  out.reserve(prior.size() - gone.size() + gained.size());
  size_t i = 0;
  auto next_gone = gone.begin();
  auto keep_until = [&](size_t end) {
    for (; i < end; ++i) {
      if (next_gone != gone.end() && *next_gone == i) {
        ++next_gone;
        continue;
      }
      // Not one conditional expression: its two arms (a movable tuple and
      // a const one) meet in a const copy, and every kept fact would be
      // copied, its values allocated afresh, where it is meant to move.
      if (take != nullptr) {
        out.push_back(std::move((*take)[i]));
      } else {
        out.push_back(prior[i]);
      }
    }
  };
  for (size_t g = 0; g < gained.size(); ++g) {
    keep_until(at[g]);
    out.push_back(std::move(gained[g]));
  }
  keep_until(prior.size());
  return out;
}

namespace {

DeriveResult<std::optional<Maintained>> maintain(const DerivedRelations& prior, DerivedRelations* take,
                                                 const StoreView& prior_view, const StoreView& current_view,
                                                 const BaseFactDelta& delta, const Program& program,
                                                 datalog::QueryLimits limits, EvalOptions options,
                                                 std::optional<FactCacheSlot> cache, RelationMap* hashed) {
  using Out = std::optional<Maintained>;
  RelationMap given;
  if (hashed != nullptr) {
    given = std::move(*hashed);
    hashed->clear();
  }
  if (!maintainable(program)) return Out{};
  std::optional<PriorRelations> opened = PriorRelations::open(prior, program, std::move(given));
  if (!opened) return Out{};
  PriorRelations& state = *opened;
  RelationMap& relations = state.relations;

  // The nodes and edges whose lookups may answer differently: those whose
  // facts were removed or added, and those present in both states whose
  // metadata differs.
  const MetadataUse use = metadata_use(program);
  std::vector<u128> changed_nodes;
  std::vector<SeedEdge> changed_edges;
  // A lookup that names its key cannot tell records apart that differ only
  // in their generation.
  if (use.nodes) {
    if (delta.metadata_nodes) {
      for (const auto& c : *delta.metadata_nodes) {
        if (use.generation || !c.generation_only) changed_nodes.push_back(c.id);
      }
    } else {
      changed_keys<u128>(prior_view.node_metadata_digests(), current_view.node_metadata_digests(), changed_nodes);
    }
  }
  if (use.edges) {
    if (delta.metadata_edges) {
      for (const auto& c : *delta.metadata_edges) {
        if (use.generation || !c.generation_only) changed_edges.push_back(c.key);
      }
    } else {
      changed_keys<SeedEdge>(prior_view.edge_metadata_digests(), current_view.edge_metadata_digests(), changed_edges);
    }
  }
  std::vector<u128> old_nodes = changed_nodes, new_nodes = changed_nodes;
  std::vector<SeedEdge> old_edges = changed_edges, new_edges = changed_edges;
  if (use.nodes) {
    add_node_ids(delta.removed_nodes, old_nodes);
    add_node_ids(delta.added_nodes, new_nodes);
    sort_unique(old_nodes);
    sort_unique(new_nodes);
  }
  if (use.edges) {
    add_edge_keys(delta.removed_edges, old_edges);
    add_edge_keys(delta.added_edges, new_edges);
    sort_unique(old_edges);
    sort_unique(new_edges);
  }

  const OverlayView removed = OverlayView::from_facts(delta.removed_nodes, delta.removed_edges);
  const OverlayView added = OverlayView::from_facts(delta.added_nodes, delta.added_edges);
  // Narrowing by type needs the type of every changed node, which the
  // delta's producer gives with its metadata changes.
  SeedNarrowing narrowing;
  narrowing.delta = &delta;
  if (delta.metadata_nodes) {
    narrowing.types = ChangedTypes::of(delta);
    narrowing.positions = relation_position_types(program);
  }
  SeedNarrowing* narrow = delta.metadata_nodes ? &narrowing : nullptr;
  const PhaseInputs deleting{&removed, &added, &old_nodes, &old_edges, true, narrow};
  const PhaseInputs inserting{&added, &removed, &new_nodes, &new_edges, false, narrow};

  // Per changed relation of the strata done so far: its net change, and its
  // facts as they were (swapped in while a higher stratum over-deletes).
  std::map<std::string, RelationChange> lower;
  EvalContext del(prior_view, limits, options);
  del.lazy = &state;
  del.lookup_nodes = true;
  // Re-derivation and insertion both read the current state: one context,
  // so that they share its scan tables.
  EvalContext now(current_view, limits, options);
  now.lazy = &state;
  now.lookup_nodes = true;
  // The current state's scan tables are the engine's, as in a scratch
  // evaluation of the same version; what this one builds goes back.
  if (cache) load_fact_cache(now, *cache);

  for (const Stratum& s : program.strata()) {
    const std::vector<PlanRulePair>& rules = stratum_pairs(program, s);
    const bool deletes = stratum_reads_change(program, rules, deleting, lower);
    const bool inserts = stratum_reads_change(program, rules, inserting, lower);
    if (!deletes && !inserts) continue;
    state.prepare(s);

    FactSets deleted;
    if (deletes) {
      // The earlier state's derivations read the lower relations as they
      // were (those the stratum's rules read, as they read them).
      std::set<std::string> read;
      for (const PlanRulePair& pair : rules) {
        for (const Step& step : program.compiled()[pair.index].steps) {
          if (step.lit->source.kind == LiteralSource::Kind::Relation) read.insert(step.lit->source.name);
        }
      }
      state.begin_earlier(lower, std::move(read));
      auto status = over_delete(del, program, s, rules, deleting, lower, relations, deleted);
      state.end_earlier();
      TRY(std::move(status));
      for (const auto& [name, set] : deleted) relations.at(name).full.erase_all(set);
      TRY(rederive(now, program, s, rules, relations, deleted));
    }
    std::map<std::string, size_t> kept;
    for (const std::string& p : s.predicates) kept[p] = relations.at(p).full.size();
    if (inserts) TRY(insert_stratum(now, program, s, rules, inserting, lower, relations));

    for (const std::string& p : s.predicates) {
      Relation& rel = relations.at(p);
      RelationChange change{TupleSet(rel.full.arity()), TupleSet(rel.full.arity())};
      const TupleSet* gone = nullptr;
      if (auto it = deleted.find(p); it != deleted.end()) gone = &it->second;
      if (gone != nullptr) change.removed = without(*gone, rel.full);
      for (size_t t = kept.at(p); t < rel.full.size(); ++t) {
        if (gone == nullptr || !gone->contains(rel.full.at(t), rel.full.hash_at(t))) {
          change.added.insert(rel.full.at(t), rel.full.hash_at(t));
        }
      }
      rel.delta.clear();
      if (change.removed.empty() && change.added.empty()) continue;
      lower.insert_or_assign(p, std::move(change));
    }
  }
  if (limits.cancelled()) {
    return fail(DeriveError::exec(ExecCode::Exec003, "query cancelled by client (disconnect or explicit cancel)", 0));
  }
  if (auto failure = current_view.read_failure()) return fail(DeriveError::store(*failure));
  if (auto failure = prior_view.read_failure()) return fail(DeriveError::store(*failure));
  store_fact_cache(now);
  // A relation without a net change keeps its prior list (moved when the
  // caller gives it up); a changed one is the prior list with its change.
  Maintained out;
  for (const auto& [name, list] : prior) {
    auto change = lower.find(name);
    if (change == lower.end()) {
      if (take != nullptr) {
        out.relations.emplace(name, std::move(take->at(name)));
      } else {
        out.relations.emplace(name, list);
      }
    } else {
      out.relations.emplace(name, changed_list(take != nullptr ? &take->at(name) : nullptr, list,
                                               change->second.removed, change->second.added));
      std::vector<Tuple> facts = change->second.removed.tuples();
      for (Tuple& t : change->second.added.tuples()) facts.push_back(std::move(t));
      out.changed.emplace(name, std::move(facts));
    }
  }
  // What the maintenance hashed holds the relations after their change.
  out.hashed = state.take_indexed();
  return Out{std::move(out)};
}

}  // namespace

DeriveResult<std::optional<DerivedRelations>> maintain_incremental(const DerivedRelations& prior,
                                                                   const StoreView& prior_view,
                                                                   const StoreView& current_view,
                                                                   const BaseFactDelta& delta, const Program& program,
                                                                   datalog::QueryLimits limits, EvalOptions options,
                                                                   std::optional<FactCacheSlot> cache) {
  TRY_ASSIGN(std::optional<Maintained> out, maintain(prior, nullptr, prior_view, current_view, delta, program,
                                                     std::move(limits), options, std::move(cache), nullptr));
  if (!out) return std::optional<DerivedRelations>{};
  return std::optional<DerivedRelations>{std::move(out->relations)};
}

DeriveResult<std::optional<Maintained>> maintain_incremental_taking(DerivedRelations& prior,
                                                                    const StoreView& prior_view,
                                                                    const StoreView& current_view,
                                                                    const BaseFactDelta& delta,
                                                                    const Program& program,
                                                                    datalog::QueryLimits limits, EvalOptions options,
                                                                    std::optional<FactCacheSlot> cache,
                                                                    RelationMap* hashed) {
  return maintain(prior, &prior, prior_view, current_view, delta, program, std::move(limits), options,
                  std::move(cache), hashed);
}

}  // namespace quor::derive::exec
