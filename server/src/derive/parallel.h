// Row loops of literal evaluation (internal): sequential below 1024 rows;
// from 1024 rows on, chunks of 256 rows processed by the data-parallel pool,
// each into its own output, joined in chunk order so that the output equals
// the sequential one. The cancel flag is read before every row; once it is
// set no further row of the list (or chunk) is processed.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <vector>

#include <tbb/parallel_for.h>

#include "derive/context.h"
#include "derive/rows.h"
#include "sched/request_threads.h"

namespace quor::derive::detail {

inline constexpr size_t kParallelRows = 1024;
inline constexpr size_t kChunkRows = 256;

// Whether row passes every one of the context's row tests.
bool passes_row_tests(const std::vector<const Step*>& tests, std::span<const Value> row);

// Drops the rows from `from` on that fail a row test of the context.
inline void apply_row_tests(const EvalContext& ctx, Rows& out, size_t from) {
  if (ctx.row_tests == nullptr || out.size() == from) return;
  out.keep_from(from, [&](std::span<const Value> row) { return passes_row_tests(*ctx.row_tests, row); });
}

// fn(row index, output rows) for every input row. Output that outgrows the
// memory limit, less what the evaluation already holds (the chunks of a
// parallel loop together), stops the loop and sets the context's
// memory_exceeded flag.
template <class Fn>
Rows for_rows(const EvalContext& ctx, size_t n, const Rows& shape, Fn&& fn) {
  const uint64_t held = ctx.tallied();
  const uint64_t limit = ctx.options.memory_limit_bytes > held ? ctx.options.memory_limit_bytes - held : 0;
  if (n < kParallelRows) {
    Rows out = shape;
    for (size_t i = 0; i < n; ++i) {
      if (ctx.cancelled() || ctx.memory_exceeded.load(std::memory_order_relaxed)) break;
      const size_t from = out.size();
      fn(i, out);
      apply_row_tests(ctx, out, from);
      if (out.bytes() > limit) ctx.memory_exceeded.store(true, std::memory_order_relaxed);
    }
    return out;
  }
  const size_t chunks = (n + kChunkRows - 1) / kChunkRows;
  std::vector<Rows> outs(chunks, shape);
  std::atomic<uint64_t> grown{0};  // the bytes of every chunk's output
  const sched::EveryProcessor every;  // the pool's workers take the caller's processors
  tbb::parallel_for(size_t{0}, chunks, [&](size_t c) {
    const size_t end = std::min(n, (c + 1) * kChunkRows);
    uint64_t counted = outs[c].bytes();
    for (size_t i = c * kChunkRows; i < end; ++i) {
      if (ctx.cancelled() || ctx.memory_exceeded.load(std::memory_order_relaxed)) break;
      const size_t from = outs[c].size();
      fn(i, outs[c]);
      apply_row_tests(ctx, outs[c], from);
      const uint64_t now = outs[c].bytes();
      if (now == counted) continue;
      const uint64_t all = grown.fetch_add(now - counted, std::memory_order_relaxed) + (now - counted);
      counted = now;
      if (all > limit) ctx.memory_exceeded.store(true, std::memory_order_relaxed);
    }
  });
  Rows out = shape;
  size_t total = 0;
  for (const Rows& part : outs) total += part.size();
  out.reserve(total);
  for (Rows& part : outs) out.append(std::move(part));
  return out;
}

}  // namespace quor::derive::detail
