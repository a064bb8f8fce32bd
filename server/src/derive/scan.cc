// Built-in and stored literals over binding rows: the generic strategy (one
// built-in call per row), negation, the scan strategies that read a slice of
// the graph once per evaluation, and the index joins for large row lists.
//
// Every specialised strategy gives the rows that the generic strategy would
// give for the same rows (possibly in another order within a row); it only
// replaces per-row store reads by one read of the slice into a table kept in
// the context's scan caches. Which strategy applies depends on what the rows
// actually bind: rows of one list bind the same slots.
#include <algorithm>
#include <unordered_set>

#include "derive/exec.h"
#include "derive/parallel.h"

namespace quor::derive::exec {

namespace {

using detail::for_rows;
using Kind = Arg::Kind;

bool holds(const Rows& rows, const Arg& a) { return a.is_var() && rows.holds(a.slot); }
bool is_type_arg(const Arg& a) { return a.kind == Kind::Const || a.kind == Kind::Lit; }
bool var_or_wild(const Arg& a) { return a.is_var() || a.kind == Kind::Wild; }

// The value an argument has under row i (it must be bound there).
const Value& value_of(const Rows& rows, size_t i, const Arg& a) {
  return a.is_var() ? rows.get(i, a.slot) : a.value;
}

// ---------------------------------------------------------------- tables

std::shared_ptr<const NodeAttrTable> all_node_attrs(const StoreView& view);

// The attribute table of every node, read once per evaluation (or carried
// over in the fact cache) and shared by the attribute joins and indexes.
std::shared_ptr<const NodeAttrTable> full_node_attr_table(EvalContext& ctx) {
  if (!ctx.caches.node_attr_table) ctx.caches.node_attr_table = all_node_attrs(ctx.view);
  return ctx.caches.node_attr_table;
}

// The nodes of a type. A store scan for one type still walks every node
// record (the newest record of an id decides), so once the all-nodes table
// is at hand the list is taken from it instead.
std::shared_ptr<const IdList> node_id_list(EvalContext& ctx, const std::string& type) {
  auto& slot = ctx.caches.node_id_lists[type];
  if (!slot) {
    auto list = std::make_shared<IdList>();
    if (const auto& table = ctx.caches.node_attr_table) {
      for (size_t k = 0; k < table->size(); ++k) {
        if (table->is_of_type(static_cast<uint32_t>(k), type)) list->push_back(table->ids.key(static_cast<uint32_t>(k)));
      }
    } else {
      for (const ViewNode& n : ctx.view.nodes_of_type(type)) list->push_back(n.id);
    }
    slot = std::move(list);
  }
  return slot;
}

std::shared_ptr<const PairList> edge_pair_list(EvalContext& ctx, const std::string& type, bool incoming) {
  auto& slot = ctx.caches.edge_pair_lists[{type, incoming}];
  if (!slot) {
    slot = std::make_shared<PairList>(ctx.view.edge_pairs(type, incoming));
  }
  return slot;
}

std::shared_ptr<const EdgeIndex> edge_index(EvalContext& ctx, const std::string& type, bool incoming, uint8_t side) {
  auto& slot = ctx.caches.edge_indexes[{type, incoming, side}];
  if (slot) return slot;
  const auto pairs = edge_pair_list(ctx, type, incoming);
  auto index = std::make_shared<EdgeIndex>();
  index->side = side;
  if (side == 0) {
    for (const auto& p : *pairs) {
      const uint32_t n = index->pairs.number(p);
      if (n == index->counts.size()) index->counts.push_back(0);
      ++index->counts[n];
    }
  } else if (side == 1 && std::is_sorted(pairs->begin(), pairs->end(),
                                         [](const auto& x, const auto& y) { return x.first < y.first; })) {
    // Pairs grouped by first endpoint (the store's endpoint scan sorts
    // them): each run is one key's targets in edge order, so every key is
    // numbered once and the targets are the second endpoints as they are.
    size_t runs = 0;
    for (size_t i = 0; i < pairs->size(); ++i) runs += i == 0 || (*pairs)[i].first != (*pairs)[i - 1].first;
    index->keys = IdNumbering(runs);
    index->offsets.reserve(runs + 1);
    index->targets.reserve(pairs->size());
    for (size_t i = 0; i < pairs->size(); ++i) {
      if (i == 0 || (*pairs)[i].first != (*pairs)[i - 1].first) {
        index->keys.number((*pairs)[i].first);
        index->offsets.push_back(static_cast<uint32_t>(i));
      }
      index->targets.push_back((*pairs)[i].second);
    }
    index->offsets.push_back(static_cast<uint32_t>(pairs->size()));
  } else {
    // Two passes: number the keys and count, then place the targets in
    // edge order.
    std::vector<uint32_t> number_of(pairs->size());
    std::vector<uint32_t> counts;
    for (size_t i = 0; i < pairs->size(); ++i) {
      const u128 key = side == 1 ? (*pairs)[i].first : (*pairs)[i].second;
      const uint32_t n = index->keys.number(key);
      if (n == counts.size()) counts.push_back(0);
      ++counts[n];
      number_of[i] = n;
    }
    index->offsets.assign(counts.size() + 1, 0);
    for (size_t k = 0; k < counts.size(); ++k) index->offsets[k + 1] = index->offsets[k] + counts[k];
    std::vector<uint32_t> fill(index->offsets.begin(), index->offsets.end() - 1);
    index->targets.resize(pairs->size());
    for (size_t i = 0; i < pairs->size(); ++i) {
      index->targets[fill[number_of[i]]++] = side == 1 ? (*pairs)[i].second : (*pairs)[i].first;
    }
  }
  slot = std::move(index);
  return slot;
}

std::shared_ptr<const IdSet> node_type_set(EvalContext& ctx, const std::string& type) {
  auto& slot = ctx.caches.node_type_sets[type];
  if (!slot) {
    auto set = std::make_shared<IdSet>();
    for (const u128 id : *node_id_list(ctx, type)) set->ids.number(id);
    slot = std::move(set);
  }
  return slot;
}

std::shared_ptr<const AttrValueIndex> attr_value_index(EvalContext& ctx, const std::string& attr) {
  auto& slot = ctx.caches.attr_value_indexes[attr];
  if (!slot) {
    const auto table = full_node_attr_table(ctx);
    auto index = std::make_shared<AttrValueIndex>();
    if (attr == "file" || attr == "type") {
      // The table numbers these texts: the rows are grouped by number, and
      // each distinct text is hashed once instead of once per node.
      std::vector<std::vector<u128>> by_text(table->text_count());
      for (size_t k = 0; k < table->size(); ++k) {
        const auto row = static_cast<uint32_t>(k);
        by_text[attr == "file" ? table->file_number(row) : table->type_number(row)].push_back(table->ids.key(row));
      }
      index->reserve(by_text.size());
      for (size_t n = 0; n < by_text.size(); ++n) {
        if (by_text[n].empty()) continue;
        std::sort(by_text[n].begin(), by_text[n].end());
        index->emplace(std::string(table->text(static_cast<uint32_t>(n))), std::move(by_text[n]));
      }
      slot = std::move(index);
      return slot;
    }
    for (size_t k = 0; k < table->size(); ++k) {
      const NodeAttrs n = table->row(static_cast<uint32_t>(k));
      const std::string_view text = attr == "name" ? n.name : (attr == "file" ? n.file : n.node_type);
      auto it = index->find(text);
      if (it == index->end()) it = index->emplace(std::string(text), std::vector<u128>()).first;
      it->second.push_back(table->ids.key(static_cast<uint32_t>(k)));
    }
    // Each value's nodes in id order, as a scan of the facts by id gives them.
    for (auto& [text, ids] : *index) std::sort(ids.begin(), ids.end());
    slot = std::move(index);
  }
  return slot;
}

std::shared_ptr<const EdgeAttrIndex> edge_attr_index(EvalContext& ctx, const std::string& type,
                                                     const std::string& key) {
  auto& slot = ctx.caches.edge_attr_indexes[{type, key}];
  if (!slot) {
    auto index = std::make_shared<EdgeAttrIndex>();
    for (const ViewEdgeMeta& e : ctx.view.edges_with_metadata(type)) {
      if (auto text = builtin::json_member_text(e.metadata, key)) (*index)[{e.src, e.dst}] = std::move(*text);
    }
    slot = std::move(index);
  }
  return slot;
}

// Filled node by node from the store: a copy of every node's texts beside
// the table would double what it holds while it is built.
std::shared_ptr<const NodeAttrTable> all_node_attrs(const StoreView& view) {
  auto table = std::make_shared<NodeAttrTable>();
  const bool ok = view.visit_all_nodes(
      [&](uint64_t nodes) {
        // At least the visible nodes: replaced versions and deleted nodes
        // are counted too, so the room is given back after the pass.
        table->ids = IdNumbering(nodes);
        table->reserve(nodes, 0);
      },
      [&](u128 id, std::string_view type, std::string_view name, std::string_view file) {
        table->add(id, type, name, file);
      });
  if (!ok) return std::make_shared<NodeAttrTable>();
  table->shrink_to_fit();
  return table;
}

// ---------------------------------------------------------------- generic

// A built-in call prepared for a row list: the arguments that do not depend
// on the row are grounded once.
struct PreparedCall {
  BuiltinCall call;
  std::vector<std::pair<size_t, uint32_t>> refresh;  // (argument, slot) of bound variables
  std::vector<uint32_t> free_slots;                  // output cell k -> variable slot
};

PreparedCall prepare(const Step& step, const Rows& rows) {
  PreparedCall p;
  for (size_t i = 0; i < step.args.size(); ++i) {
    const Arg& a = step.args[i];
    switch (a.kind) {
      case Kind::Var:
        if (rows.holds(a.slot)) {
          p.call.args.push_back(BuiltinArg::bound(Value::integer(0)));
          p.refresh.emplace_back(i, a.slot);
        } else {
          p.call.args.push_back(BuiltinArg::free(p.call.free_count));
          p.call.free_vars.emplace_back(p.call.free_count, std::string());
          p.free_slots.push_back(a.slot);
          ++p.call.free_count;
        }
        break;
      case Kind::Const:
      case Kind::Lit: p.call.args.push_back(BuiltinArg::bound(a.value)); break;
      case Kind::Wild: p.call.args.push_back(BuiltinArg::any()); break;
    }
  }
  return p;
}

// The results of the built-in for row i.
BuiltinRows call_for_row(const BuiltinSpec& spec, const StoreView& view, const PreparedCall& p, const Rows& rows,
                         size_t i) {
  BuiltinCall call = p.call;
  for (const auto& [arg, slot] : p.refresh) call.args[arg].value = rows.get(i, slot);
  BuiltinRows results;
  builtin::call(spec, view, call, results);
  return results;
}

// Extends row i by each result row (cells agreeing where a variable repeats).
void merge_results(const PreparedCall& p, const Rows& rows, size_t i, const BuiltinRows& results, Rows& out) {
  for (const auto& cells : results) {
    if (cells.size() < p.free_slots.size()) continue;
    Value* row = out.push(rows.row(i));
    bool keep = true;
    for (size_t k = 0; k < p.free_slots.size() && keep; ++k) {
      const uint32_t slot = p.free_slots[k];
      // A variable met twice unbound takes the first cell; the later ones
      // must agree with it.
      const bool earlier = std::find(p.free_slots.begin(), p.free_slots.begin() + static_cast<ptrdiff_t>(k), slot) !=
                           p.free_slots.begin() + static_cast<ptrdiff_t>(k);
      if (earlier) {
        keep = row[slot] == cells[k];
      } else {
        row[slot] = cells[k];
      }
    }
    if (!keep) out.pop();
  }
}

Rows generic_positive(EvalContext& ctx, const Step& step, const Rows& rows, const StoreView& view) {
  const PreparedCall p = prepare(step, rows);
  return for_rows(ctx, rows.size(), rows.shaped_for(step.args), [&](size_t i, Rows& out) {
    merge_results(p, rows, i, call_for_row(*step.spec, view, p, rows, i), out);
  });
}

Rows generic_negative(EvalContext& ctx, const Step& step, const Rows& rows) {
  const PreparedCall p = prepare(step, rows);
  return for_rows(ctx, rows.size(), rows.same_shape(), [&](size_t i, Rows& out) {
    if (call_for_row(*step.spec, ctx.view, p, rows, i).empty()) out.push(rows.row(i));
  });
}

// ---------------------------------------------------------------- negation by set

// The rows whose node (the id id_of reads from the value at slot) is of
// type (keep_of_type) or is not, found by looking the distinct nodes up by
// id. Nothing when there are lookup_limit or more of them.
template <class IdOf>
std::optional<Rows> rows_by_looked_up_type(EvalContext& ctx, const Rows& rows, uint32_t slot, const std::string& type,
                                           bool keep_of_type, IdOf id_of) {
  const uint64_t most = lookup_limit(ctx);
  IdNumbering distinct;
  for (size_t i = 0; i < rows.size() && distinct.size() < most; ++i) {
    if (auto id = id_of(rows.get(i, slot))) distinct.number(*id);
  }
  if (distinct.size() >= most) return std::nullopt;
  std::vector<u128> ids(distinct.size());
  for (size_t k = 0; k < ids.size(); ++k) ids[k] = distinct.key(static_cast<uint32_t>(k));
  const std::vector<std::optional<ViewNode>> nodes = ctx.view.nodes(ids);
  std::vector<bool> of_type(ids.size());
  for (size_t k = 0; k < ids.size(); ++k) of_type[k] = nodes[k] && nodes[k]->node_type == type;
  Rows out = rows.same_shape();
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto id = id_of(rows.get(i, slot));
    const auto k = id ? distinct.find(*id) : std::nullopt;
    if ((k && of_type[*k]) == keep_of_type) out.push(rows.row(i));
  }
  return out;
}

std::optional<Rows> negation_by_lookup(EvalContext& ctx, const Step& step, const Rows& rows, uint8_t flags);

std::optional<Rows> negation_by_set(EvalContext& ctx, const Step& step, const Rows& rows) {
  const auto& a = step.args;
  const bool edge_like = step.builtin_name == "edge" || step.builtin_name == "incoming";
  const bool node_like = step.builtin_name == "node";
  if (edge_like) {
    if (a.size() != 3 || a[2].kind != Kind::Const || !var_or_wild(a[0]) || !var_or_wild(a[1])) return std::nullopt;
  } else if (node_like) {
    if (a.size() != 2 || a[1].kind != Kind::Const || !var_or_wild(a[0])) return std::nullopt;
  } else {
    return std::nullopt;
  }
  std::vector<const Arg*> vars;
  for (size_t i = 0; i < (edge_like ? 2u : 1u); ++i) {
    if (a[i].is_var()) vars.push_back(&a[i]);
  }
  const uint8_t flags = static_cast<uint8_t>((a[0].is_var() ? 1 : 0) | (edge_like && a[1].is_var() ? 2 : 0));
  const std::string& type = a[edge_like ? 2 : 1].text;
  const std::tuple<std::string, std::string, uint8_t> set_key{type, step.builtin_name, flags};
  if (node_like && flags == 1 && rows.holds(a[0].slot) && ctx.lookup_nodes && !ctx.caches.negation_sets.contains(set_key) &&
      !ctx.caches.node_type_sets.contains(type) && !ctx.caches.node_attr_table) {
    // Few nodes (a maintenance's seeds) are looked up by id instead of
    // listing every node of the type. Only an id value names a node here,
    // as in the set test below.
    auto id_value = [](const Value& v) -> std::optional<u128> {
      if (v.kind() != Value::Kind::Id) return std::nullopt;
      return v.as_id();
    };
    if (auto out = rows_by_looked_up_type(ctx, rows, a[0].slot, type, false, id_value)) return out;
  }
  // Likewise the edges of a maintenance's few seeds are read by their keys
  // instead of every edge of the type (the unresolved-calls diagnostic
  // negates every CALLS edge, and a deleted file's few calls would read
  // them all, in both states).
  if (edge_like && flags != 0 && ctx.lookup_nodes && !ctx.caches.negation_sets.contains(set_key)) {
    if (auto out = negation_by_lookup(ctx, step, rows, flags)) return out;
  }
  auto& slot = ctx.caches.negation_sets[set_key];
  if (!slot) {
    auto set = std::make_shared<NegationSet>();
    set->width = static_cast<uint8_t>(vars.size());
    auto add = [&](u128 x, u128 y) {
      set->any = true;
      if (set->width == 1) set->members.number({x, 0});
      if (set->width == 2) set->members.number({x, y});
    };
    if (edge_like) {
      for (const auto& [first, second] : ctx.view.edge_pairs(type, step.builtin_name == "incoming")) {
        if (flags == 1) add(first, 0);
        else if (flags == 2) add(second, 0);
        else add(first, second);
      }
    } else {
      for (const u128 id : *node_id_list(ctx, type)) add(id, 0);
    }
    slot = std::move(set);
  }
  for (const Arg* v : vars) {
    if (!rows.holds(v->slot)) return generic_negative(ctx, step, rows);
  }
  const auto set = slot;
  return for_rows(ctx, rows.size(), rows.same_shape(), [&](size_t i, Rows& out) {
    bool present = false;
    if (set->width == 0) {
      present = set->any;
    } else {
      u128 key[2] = {0, 0};
      bool ids = true;
      for (size_t k = 0; k < vars.size(); ++k) {
        const Value& v = rows.get(i, vars[k]->slot);
        if (v.kind() != Value::Kind::Id) ids = false;
        else key[k] = v.as_id();
      }
      present = ids && set->members.contains({key[0], key[1]});
    }
    if (!present) out.push(rows.row(i));
  });
}

// ---------------------------------------------------------------- scans

// The nodes of each distinct text that the rows give for an attribute key
// ("name", "file" or "type"), read through the view's indexes when no table
// of that attribute is at hand and the texts are few: over a large store
// the first query would otherwise spend most of its time reading every
// node into the tables, and each query after a commit would build them
// again. Nothing when the table is to be used (or built) instead.
struct AttrLookup {
  std::vector<uint32_t> text_of;        // row -> distinct text
  std::vector<std::vector<u128>> ids;   // distinct text -> node ids, ascending
};
std::optional<AttrLookup> attr_lookup(EvalContext& ctx, const std::string& key, const Rows& rows, const Arg& value,
                                      std::optional<std::string_view> of_type = std::nullopt) {
  constexpr size_t kMostTexts = 64;
  if (ctx.caches.attr_value_indexes.contains(key) || ctx.caches.node_attr_table) return std::nullopt;
  AttrLookup out;
  std::vector<std::string> texts;
  out.text_of.resize(rows.size());
  std::unordered_map<std::string, uint32_t> numbered;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto [it, added] = numbered.try_emplace(text_form(value_of(rows, i, value)), static_cast<uint32_t>(texts.size()));
    if (added) {
      if (texts.size() == kMostTexts) return std::nullopt;
      texts.push_back(it->first);
    }
    out.text_of[i] = it->second;
  }
  // Texts read by earlier lookups at this version come from the memo.
  if (!ctx.caches.lookups) ctx.caches.lookups = std::make_shared<LookupMemo>();
  LookupMemo& memo = *ctx.caches.lookups;
  out.ids.resize(texts.size());
  std::vector<std::string> missing;
  std::vector<size_t> at;
  // The memo keeps the nodes of a type apart from those of any type.
  const std::string memo_key = of_type ? key + "\x1f" + std::string(*of_type) : key;
  for (size_t k = 0; k < texts.size(); ++k) {
    if (const std::vector<u128>* kept = memo.nodes(memo_key, texts[k])) {
      out.ids[k] = *kept;
    } else {
      missing.push_back(texts[k]);
      at.push_back(k);
    }
  }
  if (missing.empty()) return out;
  // Without an index each text may cost a pass over the records: past 64
  // texts read so in one evaluation, the table is built instead.
  uint64_t& looked_up = ctx.attr_lookups[key];
  if (looked_up + missing.size() > kMostTexts) return std::nullopt;
  looked_up += missing.size();
  auto found = ctx.view.node_ids_with(key, missing, of_type);
  if (!found) return std::nullopt;
  const bool keep = !ctx.view.read_failure();
  for (size_t m = 0; m < missing.size(); ++m) {
    if (keep) memo.record_nodes(memo_key, missing[m], (*found)[m]);
    out.ids[at[m]] = std::move((*found)[m]);
  }
  return out;
}

std::optional<Rows> attr_by_value(EvalContext& ctx, const Step& step, const Rows& rows) {
  const auto& a = step.args;
  if (a.size() != 3 || !a[0].is_var() || rows.holds(a[0].slot) || a[1].kind != Kind::Const ||
      (a[1].text != "name" && a[1].text != "file" && a[1].text != "type") || a[2].kind == Kind::Wild) {
    return std::nullopt;
  }
  if (a[2].is_var() && !rows.holds(a[2].slot)) return std::nullopt;
  if (auto looked_up = attr_lookup(ctx, a[1].text, rows, a[2])) {
    Rows out = rows.shaped_for(a);
    for (size_t i = 0; i < rows.size(); ++i) {
      for (const u128 id : looked_up->ids[looked_up->text_of[i]]) out.push(rows.row(i))[a[0].slot] = Value::id(id);
    }
    return out;
  }
  const auto index = attr_value_index(ctx, a[1].text);
  return for_rows(ctx, rows.size(), rows.shaped_for(a), [&](size_t i, Rows& out) {
    auto it = index->find(text_form(value_of(rows, i, a[2])));
    if (it == index->end()) return;
    for (const u128 id : it->second) out.push(rows.row(i))[a[0].slot] = Value::id(id);
  });
}

// The rows of a scan that crosses rows with `each` stored facts:
// emit(i, k, out) adds what row i and fact k give. Crossed with one row (a
// scan that starts a rule body, over every fact of a type), the output is
// made fact by fact where row tests follow, so that each row is tested as
// it is made and split among the workers, instead of the whole cross being
// built before its tests ran; without tests it gets room for every fact at
// once instead of doubling its way there. Over a large project that list
// was the largest block a materialization held, up to three times its rows.
template <class Emit>
Rows cross_facts(EvalContext& ctx, const Rows& rows, const std::vector<Arg>& args, size_t each, Emit&& emit) {
  if (rows.size() == 1 && ctx.row_tests != nullptr) {
    return for_rows(ctx, each, rows.shaped_for(args), [&](size_t k, Rows& out) { emit(0, k, out); });
  }
  return for_rows(ctx, rows.size(), rows.shaped_for(args), [&](size_t i, Rows& out) {
    if (rows.size() == 1 && out.empty()) out.reserve(each);
    for (size_t k = 0; k < each; ++k) emit(i, k, out);
  });
}

std::optional<Rows> node_scan(EvalContext& ctx, const Step& step, const Rows& rows) {
  const auto& a = step.args;
  if (a.size() != 2 || !is_type_arg(a[1]) || rows.empty()) return std::nullopt;
  if (!(a[0].kind == Kind::Wild || (a[0].is_var() && !rows.holds(a[0].slot)))) return std::nullopt;
  const auto list = node_id_list(ctx, a[1].type_text());
  const bool bind = a[0].is_var();
  return cross_facts(ctx, rows, a, list->size(), [&](size_t i, size_t k, Rows& out) {
    Value* row = out.push(rows.row(i));
    if (bind) row[a[0].slot] = Value::id((*list)[k]);
  });
}

std::optional<Rows> edge_scan(EvalContext& ctx, const Step& step, const Rows& rows) {
  const auto& a = step.args;
  if (a.size() != 3 || !is_type_arg(a[2]) || rows.empty()) return std::nullopt;
  auto free_end = [&](const Arg& x) { return x.kind == Kind::Wild || (x.is_var() && !rows.holds(x.slot)); };
  if (!free_end(a[0]) || !free_end(a[1])) return std::nullopt;
  const auto pairs = edge_pair_list(ctx, a[2].type_text(), step.builtin_name == "incoming");
  const bool same_var = a[0].is_var() && a[1].is_var() && a[0].slot == a[1].slot;
  return cross_facts(ctx, rows, a, pairs->size(), [&](size_t i, size_t k, Rows& out) {
    const auto& [first, second] = (*pairs)[k];
    if (same_var && first != second) return;
    Value* row = out.push(rows.row(i));
    if (a[0].is_var()) row[a[0].slot] = Value::id(first);
    if (a[1].is_var()) row[a[1].slot] = Value::id(second);
  });
}

// ---------------------------------------------------------------- index joins

std::optional<Rows> edge_attr_join(EvalContext& ctx, const Step& step, const Rows& rows) {
  const auto& a = step.args;
  if (a.size() != 5 || !is_type_arg(a[2]) || !is_type_arg(a[3]) || !holds(rows, a[0]) || !holds(rows, a[1])) {
    return std::nullopt;
  }
  const auto index = edge_attr_index(ctx, a[2].type_text(), a[3].type_text());
  const bool bind = a[4].is_var() && !rows.holds(a[4].slot);
  return for_rows(ctx, rows.size(), rows.shaped_for(a), [&](size_t i, Rows& out) {
    const auto src = id_form(rows.get(i, a[0].slot));
    const auto dst = id_form(rows.get(i, a[1].slot));
    if (!src || !dst) return;
    auto it = index->find({*src, *dst});
    if (it == index->end()) return;
    if (a[4].kind == Kind::Wild) {
      out.push(rows.row(i));
    } else if (bind) {
      out.push(rows.row(i))[a[4].slot] = Value::str(it->second);
    } else if (text_form_equals(value_of(rows, i, a[4]), it->second)) {
      out.push(rows.row(i));
    }
  });
}

// The index of edge_index(type, incoming, side) (side 1 or 2) restricted to
// the keys the rows bind, read key by key from the store, when that table is
// not at hand and the keys that this evaluation has looked up this way stay
// below a sixteenth of the store's nodes: a walk from a few nodes (a
// reachability from one start) then reads only the edges it meets, where
// the table would read every edge of the type. Null when the table is to
// be built instead (or the view cannot read edges by endpoint).
std::shared_ptr<const EdgeIndex> edge_lookup_index(EvalContext& ctx, const Rows& rows, const Arg& key_arg,
                                                   const std::string& type, bool incoming, uint8_t side) {
  const std::tuple<std::string, bool, uint8_t> table{type, incoming, side};
  if (ctx.caches.edge_indexes.contains(table)) return nullptr;
  IdNumbering keys;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (const auto id = id_form(rows.get(i, key_arg.slot))) keys.number(*id);
  }
  // The keys of side 1 are the pairs' first endpoints: sources unless the
  // pairs are of incoming edges. Keys read by earlier lookups at this
  // version come from the memo and cost nothing against the bound.
  const bool by_source = (side == 1) != incoming;
  if (!ctx.caches.lookups) ctx.caches.lookups = std::make_shared<LookupMemo>();
  LookupMemo& memo = *ctx.caches.lookups;
  std::vector<const std::vector<u128>*> kept(keys.size());
  std::vector<u128> missing;
  for (size_t k = 0; k < keys.size(); ++k) {
    const u128 id = keys.key(static_cast<uint32_t>(k));
    kept[k] = memo.ends(type, by_source, id);
    if (kept[k] == nullptr) missing.push_back(id);
  }
  uint64_t& looked_up = ctx.edge_lookups[table];
  if (looked_up + missing.size() > ctx.view.node_count_bound() / 16) return nullptr;
  std::vector<u128> read;
  std::vector<size_t> ends;
  if (!missing.empty() && !ctx.view.edge_ends(missing, type, by_source, read, ends)) return nullptr;
  looked_up += missing.size();
  const bool keep = !ctx.view.read_failure();
  auto index = std::make_shared<EdgeIndex>();
  index->side = side;
  index->offsets.reserve(keys.size() + 1);
  index->offsets.push_back(0);
  for (size_t k = 0, m = 0; k < keys.size(); ++k) {
    if (kept[k] != nullptr) {
      index->targets.insert(index->targets.end(), kept[k]->begin(), kept[k]->end());
    } else {
      const auto from = read.begin() + static_cast<std::ptrdiff_t>(m == 0 ? 0 : ends[m - 1]);
      const auto to = read.begin() + static_cast<std::ptrdiff_t>(ends[m]);
      index->targets.insert(index->targets.end(), from, to);
      if (keep) memo.record_ends(type, by_source, missing[m], std::vector<u128>(from, to));
      ++m;
    }
    index->offsets.push_back(static_cast<uint32_t>(index->targets.size()));
  }
  index->keys = std::move(keys);
  return index;
}

// \+ edge(X, Y, T) or \+ incoming(X, Y, T) (flags: which of X and Y are
// variables, as negation_by_set has them), each row tested against the
// edges of its key (X, or Y when X is the wildcard) read key by key
// (edge_lookup_index). Only an id value names a node, as in the set test.
// Nothing when a variable is unbound, the keys are too many or the view
// cannot read edges by endpoint.
std::optional<Rows> negation_by_lookup(EvalContext& ctx, const Step& step, const Rows& rows, uint8_t flags) {
  const auto& a = step.args;
  const uint8_t side = flags == 2 ? 2 : 1;
  const Arg& key_arg = side == 2 ? a[1] : a[0];
  if (!rows.holds(key_arg.slot) || (flags == 3 && !rows.holds(a[1].slot))) return std::nullopt;
  const std::shared_ptr<const EdgeIndex> index =
      edge_lookup_index(ctx, rows, key_arg, a[2].text, step.builtin_name == "incoming", side);
  if (!index) return std::nullopt;
  return for_rows(ctx, rows.size(), rows.same_shape(), [&](size_t i, Rows& out) {
    const Value& key = rows.get(i, key_arg.slot);
    bool present = false;
    if (key.kind() == Value::Kind::Id) {
      const std::span<const u128> targets = index->targets_of(key.as_id());
      if (flags != 3) {
        present = !targets.empty();
      } else {
        const Value& other = rows.get(i, a[1].slot);
        present = other.kind() == Value::Kind::Id && std::binary_search(targets.begin(), targets.end(), other.as_id());
      }
    }
    if (!present) out.push(rows.row(i));
  });
}

std::optional<Rows> edge_index_join(EvalContext& ctx, const Step& step, const Rows& rows) {
  const auto& a = step.args;
  if (a.size() != 3 || !is_type_arg(a[2])) return std::nullopt;
  const bool a_var = a[0].is_var(), b_var = a[1].is_var();
  const bool a_bound = holds(rows, a[0]), b_bound = holds(rows, a[1]);
  uint8_t side;
  if (a_var && b_var) {
    if (!a_bound && !b_bound) return std::nullopt;
    side = a_bound && b_bound ? 0 : (a_bound ? 1 : 2);
  } else if (a_var && a[1].kind == Kind::Wild) {
    if (!a_bound) return std::nullopt;
    side = 1;
  } else if (a[0].kind == Kind::Wild && b_var) {
    if (!b_bound) return std::nullopt;
    side = 2;
  } else {
    return std::nullopt;
  }
  const std::string type = a[2].type_text();
  const bool incoming = step.builtin_name == "incoming";
  std::shared_ptr<const EdgeIndex> index;
  if (side != 0) index = edge_lookup_index(ctx, rows, side == 2 ? a[1] : a[0], type, incoming, side);
  if (!index) index = edge_index(ctx, type, incoming, side);
  const PreparedCall generic = prepare(step, rows);
  auto fallback = [&](size_t i, Rows& out) {
    merge_results(generic, rows, i, call_for_row(*step.spec, ctx.view, generic, rows, i), out);
  };
  const Arg& key_arg = side == 2 ? a[1] : a[0];
  const Arg& other = side == 2 ? a[0] : a[1];
  return for_rows(ctx, rows.size(), rows.shaped_for(a), [&](size_t i, Rows& out) {
    if (side == 0) {
      const auto x = id_form(rows.get(i, a[0].slot));
      const auto y = id_form(rows.get(i, a[1].slot));
      if (!x || !y) return fallback(i, out);
      for (uint32_t n = index->count_of(*x, *y); n > 0; --n) out.push(rows.row(i));
      return;
    }
    const auto key = id_form(rows.get(i, key_arg.slot));
    if (!key) return fallback(i, out);
    const auto targets = index->targets_of(*key);
    if (other.kind == Kind::Wild) {
      for (size_t n = 0; n < targets.size(); ++n) out.push(rows.row(i));
    } else if (rows.holds(other.slot)) {
      const auto want = id_form(rows.get(i, other.slot));
      if (!want) return fallback(i, out);
      for (const u128 t : targets) {
        if (t == *want) out.push(rows.row(i));
      }
    } else {
      for (const u128 t : targets) out.push(rows.row(i))[other.slot] = Value::id(t);
    }
  });
}

std::optional<Rows> node_type_join(EvalContext& ctx, const Step& step, const Rows& rows) {
  const auto& a = step.args;
  if (a.size() != 2 || !is_type_arg(a[1]) || !holds(rows, a[0])) return std::nullopt;
  const std::string type = a[1].type_text();
  if (ctx.lookup_nodes && !ctx.caches.node_type_sets.contains(type) && !ctx.caches.node_attr_table) {
    // Few nodes (a maintenance's seeds) are looked up by id instead of
    // listing every node of the type.
    if (auto out = rows_by_looked_up_type(ctx, rows, a[0].slot, type, true, id_form)) return out;
  }
  const auto set = node_type_set(ctx, type);
  return for_rows(ctx, rows.size(), rows.same_shape(), [&](size_t i, Rows& out) {
    const auto id = id_form(rows.get(i, a[0].slot));
    if (id && set->ids.contains(*id)) out.push(rows.row(i));
  });
}

std::optional<Rows> node_attr_join(EvalContext& ctx, const Step& step, const Rows& rows) {
  const auto& a = step.args;
  if (a.size() != 3 || !holds(rows, a[0]) || !is_type_arg(a[1])) return std::nullopt;
  std::shared_ptr<const NodeAttrTable> table = ctx.caches.node_attr_table;
  if (!table) {
    IdNumbering distinct;
    for (size_t i = 0; i < rows.size(); ++i) {
      if (auto id = id_form(rows.get(i, a[0].slot))) distinct.number(*id);
    }
    if (distinct.size() >= std::max<uint64_t>(ctx.lookup_nodes ? lookup_limit(ctx) : 0, detail::kParallelRows)) {
      table = full_node_attr_table(ctx);
    } else {
      std::vector<u128> ids(distinct.size());
      for (size_t k = 0; k < ids.size(); ++k) ids[k] = distinct.key(static_cast<uint32_t>(k));
      auto small = std::make_shared<NodeAttrTable>();
      for (std::optional<ViewNode>& n : ctx.view.nodes(ids)) {
        if (!n) continue;
        small->add(n->id, n->node_type, n->name, n->file);
      }
      table = std::move(small);
    }
  }
  // The attribute texts of builtin::node_attribute, read in place.
  enum class Field { Id, Name, File, Type };
  const std::string key = a[1].type_text();
  Field field;
  if (key == "id") field = Field::Id;
  else if (key == "name") field = Field::Name;
  else if (key == "file") field = Field::File;
  else if (key == "type") field = Field::Type;
  else return rows.shaped_for(a);
  const bool bind = a[2].is_var() && !rows.holds(a[2].slot);
  return for_rows(ctx, rows.size(), rows.shaped_for(a), [&](size_t i, Rows& out) {
    const auto id = id_form(rows.get(i, a[0].slot));
    if (!id) return;
    const std::optional<NodeAttrs> attrs = table->find(*id);
    if (!attrs) return;
    std::string id_text;
    std::string_view text;
    switch (field) {
      case Field::Id: id_text = common::u128_to_decimal(*id); text = id_text; break;
      case Field::Name: text = attrs->name; break;
      case Field::File: text = attrs->file; break;
      case Field::Type: text = attrs->node_type; break;
    }
    if (a[2].kind == Kind::Wild) {
      out.push(rows.row(i));
    } else if (bind) {
      out.push(rows.row(i))[a[2].slot] = Value::str(std::string(text));
    } else if (builtin::attribute_matches(value_of(rows, i, a[2]), text)) {
      out.push(rows.row(i));
    }
  });
}

}  // namespace

// A text test whose arguments the rows all hold (neq, ends_with, ...): the
// rows that pass it, kept in place in their order. The general path would
// copy each passing row and each of its arguments.
std::optional<Rows> text_test_in_place(EvalContext& ctx, const Step& step, Rows& rows) {
  if (step.lit->negated || step.args.size() != 2) return std::nullopt;
  const std::string& p = step.builtin_name;
  if (p != "neq" && p != "ends_with" && p != "starts_with" && p != "not_starts_with" && p != "string_contains") {
    return std::nullopt;
  }
  for (const Arg& a : step.args) {
    if (!(a.kind == Kind::Const || a.kind == Kind::Lit || (a.is_var() && rows.holds(a.slot)))) return std::nullopt;
  }
  if (ctx.cancelled()) return rows.same_shape();
  const std::vector<const Step*> test = {&step};
  rows.keep_from(0, [&](std::span<const Value> row) {
    return detail::passes_row_tests(test, row) &&
           (ctx.row_tests == nullptr || detail::passes_row_tests(*ctx.row_tests, row));
  });
  return std::move(rows);
}

// node_attr(N, key, V) with N bound and the key a constant: each distinct
// node's member is read and parsed once, through the context's member memo
// (carried over to later evaluations at the same store version), instead of
// once per row. Nothing when the literal is not of that form.
std::optional<Rows> node_member_join(EvalContext& ctx, const Step& step, const Rows& rows) {
  const auto& a = step.args;
  if (a.size() != 3 || !is_type_arg(a[1]) || !(is_type_arg(a[0]) || holds(rows, a[0]))) return std::nullopt;
  if (rows.empty()) return rows.shaped_for(step.args);
  const std::string key = text_form(a[1].value);
  std::vector<u128> ids;
  ids.reserve(is_type_arg(a[0]) ? 1 : rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (const auto id = id_form(value_of(rows, i, a[0]))) ids.push_back(*id);
    if (is_type_arg(a[0])) break;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (!ctx.caches.node_members) ctx.caches.node_members = std::make_shared<NodeMemberMemo>();
  NodeMemberMemo& memo = *ctx.caches.node_members;
  std::vector<std::optional<NodeMemberMemo::Answer>> found(ids.size());
  if (memo.find(key, ids, found) < ids.size()) {
    std::vector<u128> missing;
    std::vector<size_t> at;
    for (size_t k = 0; k < ids.size(); ++k) {
      if (!found[k]) {
        missing.push_back(ids[k]);
        at.push_back(k);
      }
    }
    // The records in one walk over the store, then the members parsed.
    const std::vector<std::optional<std::string>> metadata = ctx.view.node_metadatas(missing);
    std::vector<NodeMemberMemo::Answer> read(missing.size());
    auto parse_one = [&](size_t m) {
      if (metadata[m]) read[m] = builtin::json_member_text(*metadata[m], key);
    };
    if (missing.size() < detail::kParallelRows) {
      for (size_t m = 0; m < missing.size() && !ctx.cancelled(); ++m) parse_one(m);
    } else {
      const sched::EveryProcessor every;
      tbb::parallel_for(size_t{0}, missing.size(), [&](size_t m) {
        if (!ctx.cancelled()) parse_one(m);
      });
    }
    if (ctx.cancelled()) return rows.shaped_for(step.args);
    // A store that failed a read answered nothing for some node: what was
    // read is not kept, and the evaluation reports the failure.
    if (!ctx.view.read_failure()) memo.record(key, missing, read);
    for (size_t m = 0; m < missing.size(); ++m) found[at[m]] = std::move(read[m]);
  }
  return for_rows(ctx, rows.size(), rows.shaped_for(step.args), [&](size_t i, Rows& out) {
    const auto id = id_form(value_of(rows, i, a[0]));
    if (!id) return;
    const auto k = static_cast<size_t>(std::lower_bound(ids.begin(), ids.end(), *id) - ids.begin());
    const NodeMemberMemo::Answer& text = *found[k];
    if (!text) return;
    if (a[2].kind == Kind::Wild) {
      out.push(rows.row(i));
    } else if (a[2].is_var() && !rows.holds(a[2].slot)) {
      out.push(rows.row(i))[a[2].slot] = Value::str(*text);
    } else if (text_form_equals(value_of(rows, i, a[2]), *text)) {
      out.push(rows.row(i));
    }
  });
}

Rows eval_rule_join(EvalContext& ctx, const Step& step, Rows rows) {
  if (step.spec == nullptr) {
    if (step.lit->negated) return rows;
    return rows.shaped_for(step.args);
  }
  if (auto kept = text_test_in_place(ctx, step, rows)) return std::move(*kept);
  if (step.lit->negated) {
    if (auto out = negation_by_set(ctx, step, rows)) return std::move(*out);
    return generic_negative(ctx, step, rows);
  }
  const std::string& p = step.builtin_name;
  std::optional<Rows> out;
  if (p == "attr") out = attr_by_value(ctx, step, rows);
  else if (p == "edge" || p == "incoming") out = edge_scan(ctx, step, rows);
  else if (p == "node") out = node_scan(ctx, step, rows);
  if (!out && rows.size() >= ctx.index_join_threshold) {
    if (p == "edge_attr") out = edge_attr_join(ctx, step, rows);
    else if (p == "edge" || p == "incoming") out = edge_index_join(ctx, step, rows);
    else if (p == "node") out = node_type_join(ctx, step, rows);
    else if (p == "attr") out = node_attr_join(ctx, step, rows);
    else if (p == "node_attr") out = node_member_join(ctx, step, rows);
  }
  if (out) return std::move(*out);
  return generic_positive(ctx, step, rows, ctx.view);
}

// node(M, "T") and attr(M, key, X) one right after the other, M free and X
// known (key "name", "file" or "type"): the nodes of the type whose
// attribute is the text X holds, found through the value index, in place
// of every row paired with every node of the type or with every node of
// that attribute. What the second literal then keeps of the paired rows is
// exactly what this makes, and it still runs at its own place. Nothing
// when the steps are not of that form.
std::optional<Rows> node_scan_by_attr(EvalContext& ctx, const Step& first, const Step& second, const Rows& rows) {
  if (first.spec == nullptr || second.spec == nullptr || first.lit->negated || second.lit->negated) return std::nullopt;
  if (rows.empty()) return std::nullopt;
  const bool node_first = first.builtin_name == "node" && second.builtin_name == "attr";
  if (!node_first && !(first.builtin_name == "attr" && second.builtin_name == "node")) return std::nullopt;
  const Step& step = node_first ? first : second;  // the node literal
  const Step& next = node_first ? second : first;  // the attr literal
  const auto& a = step.args;
  const auto& b = next.args;
  if (a.size() != 2 || !is_type_arg(a[1]) || !a[0].is_var() || rows.holds(a[0].slot)) return std::nullopt;
  if (b.size() != 3 || !b[0].is_var() || b[0].slot != a[0].slot || !is_type_arg(b[1])) return std::nullopt;
  if (!(b[2].is_var() ? rows.holds(b[2].slot) : b[2].kind != Kind::Wild)) return std::nullopt;
  const std::string key = b[1].type_text();
  if (key != "name" && key != "file" && key != "type") return std::nullopt;
  const std::string type = a[1].type_text();
  // Text values of a few texts, with no table at hand: their nodes of the
  // type through the view's indexes.
  bool all_texts = true;
  for (size_t i = 0; i < rows.size() && all_texts; ++i) all_texts = value_of(rows, i, b[2]).kind() == Value::Kind::Str;
  if (all_texts && !ctx.caches.node_type_sets.contains(type)) {
    if (auto looked_up = attr_lookup(ctx, key, rows, b[2], type)) {
      Rows out = rows.shaped_for(first.args);
      for (size_t i = 0; i < rows.size(); ++i) {
        for (const u128 id : looked_up->ids[looked_up->text_of[i]]) out.push(rows.row(i))[a[0].slot] = Value::id(id);
      }
      return out;
    }
  }
  const auto of_type = node_type_set(ctx, type);
  const auto by_value = attr_value_index(ctx, key);
  const auto list = node_id_list(ctx, a[1].type_text());
  return for_rows(ctx, rows.size(), rows.shaped_for(first.args), [&](size_t i, Rows& out) {
    const Value& want = value_of(rows, i, b[2]);
    if (want.kind() != Value::Kind::Str) {
      // Matched as the attr literal matches it, node by node.
      const auto table = full_node_attr_table(ctx);
      for (const u128 id : *list) {
        const std::optional<NodeAttrs> n = table->find(id);
        if (!n) continue;
        const std::string_view text = key == "name" ? n->name : (key == "file" ? n->file : n->node_type);
        if (builtin::attribute_matches(want, text)) out.push(rows.row(i))[a[0].slot] = Value::id(id);
      }
      return;
    }
    const auto it = by_value->find(want.as_str());
    if (it == by_value->end()) return;
    for (const u128 id : it->second) {
      if (of_type->ids.contains(id)) out.push(rows.row(i))[a[0].slot] = Value::id(id);
    }
  });
}

size_t edge_pair_count(EvalContext& ctx, const std::string& type, bool incoming) {
  return edge_pair_list(ctx, type, incoming)->size();
}

// Internal to the evaluation: the generic strategy over another view (the
// seed source of incremental maintenance), one row at a time.
Rows eval_generic_over(EvalContext& ctx, const Step& step, const Rows& rows, const StoreView& view) {
  const PreparedCall p = prepare(step, rows);
  Rows out = rows.shaped_for(step.args);
  for (size_t i = 0; i < rows.size(); ++i) {
    if (ctx.cancelled()) break;
    merge_results(p, rows, i, call_for_row(*step.spec, view, p, rows, i), out);
  }
  return out;
}

}  // namespace quor::derive::exec
