#include "cypher/row_ops.h"

#include <algorithm>
#include <numeric>

namespace quor::cypher {

namespace {

using common::fail;
using EKind = CypherExpr::Kind;

}  // namespace

// --- FilterOp -----------------------------------------------------------------

FilterOp::FilterOp(std::vector<CypherExpr> predicates, OperatorPtr input)
    : predicates_(std::move(predicates)), input_(std::move(input)) {}

bool FilterOp::accepts(const CypherRow& row) const {
  for (const CypherExpr& predicate : predicates_) {
    if (cypher_truth(eval_cypher_expr(predicate, row)) != Truth::True) return false;
  }
  return true;
}

OpResult FilterOp::next() {
  for (;;) {
    TRY_ASSIGN(std::optional<CypherRow> row, input_->next());
    if (!row || accepts(*row)) return row;
  }
}

// --- ProjectOp ----------------------------------------------------------------

ProjectOp::ProjectOp(std::vector<ReturnItem> items, OperatorPtr input)
    : items_(std::move(items)), input_(std::move(input)) {
  names_.reserve(items_.size());
  for (const ReturnItem& item : items_) names_.push_back(item.alias ? *item.alias : cypher_column_name(item.expr));
}

OpResult ProjectOp::next() {
  TRY_ASSIGN(std::optional<CypherRow> row, input_->next());
  if (!row) return row;
  CypherRow out;
  for (size_t i = 0; i < items_.size(); ++i) out.append(names_[i], eval_cypher_expr(items_[i].expr, *row));
  return std::optional<CypherRow>(std::move(out));
}

// --- SortOp -------------------------------------------------------------------

namespace {

// The order of two values under one sort key.
std::strong_ordering compare_under_key(const SortKey& key, const CypherValue& x, const CypherValue& y) {
  std::strong_ordering order = std::strong_ordering::equal;
  if (x.is_null() || y.is_null()) {
    if (x.is_null() != y.is_null()) order = x.is_null() ? std::strong_ordering::greater : std::strong_ordering::less;
  } else {
    order = compare_cypher_values(x, y).value_or(std::strong_ordering::equal);
  }
  if (order == 0 || !key.descending) return order;
  return order < 0 ? std::strong_ordering::greater : std::strong_ordering::less;
}

}  // namespace

std::strong_ordering compare_sort_keys(const std::vector<SortKey>& keys, const std::vector<CypherValue>& a,
                                       const std::vector<CypherValue>& b) {
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::strong_ordering order = compare_under_key(keys[i], a[i], b[i]);
    if (order != 0) return order;
  }
  return std::strong_ordering::equal;
}

SortOp::SortOp(std::vector<SortKey> keys, uint64_t max_results, OperatorPtr input, std::optional<uint64_t> keep)
    : keys_(std::move(keys)), max_results_(max_results), input_(std::move(input)), keep_(keep) {}

std::optional<CypherError> SortOp::fill() {
  // Each held row with its key values (evaluated once per row, not at every
  // comparison) and its arrival number, which keeps the sort stable.
  struct Held {
    std::vector<CypherValue> keys;
    uint64_t seq = 0;
    CypherRow row;
  };
  std::vector<Held> held;
  const auto before = [&](const Held& a, const Held& b) {
    const auto order = compare_sort_keys(keys_, a.keys, b.keys);
    return order != 0 ? order < 0 : a.seq < b.seq;
  };
  // With a LIMIT of k the buffer is trimmed back to its first k rows of the
  // order whenever it reaches k plus as many again (at least 1024 more), or
  // the result limit when that comes first.
  uint64_t trim_at = UINT64_MAX;
  if (keep_) trim_at = std::max(*keep_, std::min(*keep_ + std::max<uint64_t>(*keep_, 1024), max_results_));
  // After a trim the last of the k rows kept bounds the answer: a later row
  // that does not sort before it (a tie arrives later, so sorts after) can
  // never be among the first k, and is dropped as it arrives.
  std::optional<std::vector<CypherValue>> bound;
  std::vector<CypherValue> scratch;
  scratch.reserve(keys_.size());
  uint64_t seq = 0;
  for (;;) {
    auto pulled = input_->next();
    if (!pulled.ok()) return std::move(pulled).error();
    std::optional<CypherRow>& row = pulled.value();
    if (!row) break;
    // The keys go into one buffer first: a row dropped at once costs no
    // allocation of its own.
    // Against the bound, the keys are evaluated one at a time, and those
    // after the first that decides only for a row that is kept.
    scratch.clear();
    bool dropped = false;
    bool decided = !bound;
    for (size_t k = 0; k < keys_.size(); ++k) {
      scratch.push_back(eval_cypher_expr(keys_[k].expr, *row));
      if (decided) continue;
      const std::strong_ordering order = compare_under_key(keys_[k], scratch.back(), (*bound)[k]);
      if (order > 0) {
        dropped = true;
        break;
      }
      decided = order < 0;
    }
    if (dropped || !decided) {  // after the bound, or tied with it (a later arrival)
      ++seq;
      continue;
    }
    held.push_back(Held{std::vector<CypherValue>(std::make_move_iterator(scratch.begin()),
                                                 std::make_move_iterator(scratch.end())),
                        seq++, std::move(*row)});
    if (held.size() >= trim_at) {
      if (*keep_ == 0) {
        held.clear();
      } else {
        const auto last = held.begin() + static_cast<ptrdiff_t>(*keep_ - 1);
        std::nth_element(held.begin(), last, held.end(), before);
        held.resize(static_cast<size_t>(*keep_));
        bound = held.back().keys;
      }
    }
    if (held.size() > max_results_) {
      return CypherError::execution(fmt::format("Sort intermediate result limit exceeded ({})", max_results_));
    }
  }
  std::sort(held.begin(), held.end(), before);
  if (keep_ && held.size() > *keep_) held.resize(static_cast<size_t>(*keep_));
  std::vector<CypherRow> sorted;
  sorted.reserve(held.size());
  for (Held& h : held) sorted.push_back(std::move(h.row));
  rows_ = std::move(sorted);
  return std::nullopt;
}

OpResult SortOp::next() {
  if (!rows_) {
    if (auto error = fill()) return fail(std::move(*error));
  }
  if (position_ >= rows_->size()) return std::optional<CypherRow>();
  // Each row is handed out once, so it can be moved rather than copied.
  return std::optional<CypherRow>(std::move((*rows_)[position_++]));
}

// --- LimitOp ------------------------------------------------------------------

LimitOp::LimitOp(uint64_t count, OperatorPtr input) : remaining_(count), input_(std::move(input)) {}

OpResult LimitOp::next() {
  if (remaining_ == 0) return std::optional<CypherRow>();
  TRY_ASSIGN(std::optional<CypherRow> row, input_->next());
  if (row) --remaining_;
  return row;
}

// --- ORDER BY rewrite ---------------------------------------------------------

CypherExpr substitute_return_aliases(const CypherExpr& expr, const std::vector<ReturnItem>& items) {
  if (expr.kind == EKind::Variable) {
    for (const ReturnItem& item : items) {
      if (item.alias && *item.alias == expr.name) return item.expr.clone();
    }
    return expr.clone();
  }
  if (!rebuilt_by_rewrites(expr.kind)) return expr.clone();
  // Compare, And, Or and Not carry no arguments: only their operands change.
  CypherExpr out;
  out.kind = expr.kind;
  out.op = expr.op;
  out.left = std::make_unique<CypherExpr>(substitute_return_aliases(*expr.left, items));
  if (expr.right) out.right = std::make_unique<CypherExpr>(substitute_return_aliases(*expr.right, items));
  return out;
}

}  // namespace quor::cypher
