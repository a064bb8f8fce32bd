/*
 * Runs one layout from input to report: it gets a tree from the server or the generator, lays it
 * out, validates the coordinates and prints the statistics, then dumps and commits if asked. The
 * server connection made for loading is kept and used again for the commit, so its presence also
 * tells whether a commit is possible. Steps run strictly in order, and the first that returns an
 * error ends the run, leaving the later ones undone.
 */
#include "layout/command.h"

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "layout/commit.h"
#include "layout/json_dump.h"
#include "layout/loader.h"
#include "layout/runner.h"
#include "layout/synthetic.h"
#include "layout/validate.h"

namespace tessary::layout {

namespace {

using Clock = std::chrono::steady_clock;

// The change from pre to after in percent; 0 when pre is 0.
double change_percent(double pre, double after) { return pre == 0.0 ? 0.0 : (after - pre) / pre * 100.0; }

// Written by length and not as a format string, so percent signs in paths or statistics are
// harmless. The result of the write is ignored: a lost report does not fail the command.
void report(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Pairs each path with its index as the leaf number, so input.paths must be in leaf order.
common::Result<void, support::Error> dump(const std::string& path, const LayoutInput& input,
                                          const runner::LayoutResult& result) {
  std::vector<json_dump::LeafEntry> entries;
  entries.reserve(input.paths.size());
  for (size_t leaf = 0; leaf < input.paths.size(); ++leaf) {
    entries.push_back(json_dump::LeafEntry{static_cast<uint32_t>(leaf), input.paths[leaf]});
  }
  // O_TRUNC empties an earlier dump as soon as the file is opened, before anything new is written.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    // The message is taken from errno first, before the formatting below can make calls that
    // change it.
    support::Error error(std::strerror(errno));
    return common::fail(std::move(error).context(fmt::format("Failed to create {}", path)));
  }
  auto written = json_dump::dump_json(entries, result.coords, result.stats, fd);
  if (!written.ok()) {
    return common::fail(support::Error(written.error()).context(fmt::format("Failed to write JSON to {}", path)));
  }
  report(fmt::format("JSON dumped to {}\n", path));
  return {};
}

void report_commit(const commit::LayoutPayload& payload) {
  report(fmt::format("\nCommitted {} LAYOUT_POSITION edges, {} REGION nodes, {} CONTAINS edges\n",
                     payload.layout_position_edges, payload.region_nodes, payload.contains_edges));
  // Besides keeping the report short, this guarantees that the loop below runs and largest_file is
  // set before it is dereferenced.
  if (payload.overflow.empty()) return;
  // Of files with the same largest count, the first in path order.
  const std::string* largest_file = nullptr;
  uint64_t largest = 0;
  for (const auto& [file, overflow] : payload.overflow) {
    // The file's full symbol count is rebuilt from the part left out and the cap: 20 skipped at a
    // cap of 500 gives 520.
    const uint64_t symbols = overflow.overflow_skipped + overflow.hard_cap;
    // The null test takes the first file whatever its count; after that only a strictly larger
    // count replaces it.
    if (largest_file == nullptr || symbols > largest) {
      largest_file = &file;
      largest = symbols;
    }
  }
  report(fmt::format("\nOverflow: {} files exceeded hard-cap (max {} symbols in {})\n", payload.overflow.size(),
                     largest, *largest_file));
}

}  // namespace

common::Result<void, support::Error> run_layout_command(const cli::Layout& options) {
  const auto started = Clock::now();
  // Declared out here so that the connection outlives the loading branch; it stays empty for
  // synthetic input.
  std::optional<quor::QuorClient> client;
  LayoutInput input;
  // A socket takes precedence: if both sources are given, the synthetic option is not looked at.
  if (options.socket) {
    report(fmt::format("Loading layout input from QUOR at {}\n", *options.socket));
    auto connected = quor::QuorClient::connect(*options.socket);
    if (!connected.ok()) {
      return common::fail(loader::client_error(connected.error())
                              .context(fmt::format("Failed to connect to QUOR at {}", *options.socket)));
    }
    client.emplace(std::move(*connected));
    TRY_ASSIGN(input, loader::load_layout_input(*client));
  } else if (options.synthetic) {
    report(fmt::format("Generating synthetic tree: {} leaves, seed {}, edge density {}\n", *options.synthetic,
                       options.seed, options.edge_density));
    input = synthetic::generate(*options.synthetic, options.seed, options.edge_density);
  } else {
    return common::fail(support::Error("layout: must provide either --synthetic N or --socket <path> --config <path>"));
  }
  report(fmt::format("Tree: {} folders (max depth {}), {} edges, {} nodes\n", input.tree.folders.size(),
                     input.tree.max_depth(), input.edges.size(), input.leaf_count));

  const runner::LayoutResult result = runner::run_layout(input, options.pack_only);
  // The validation outcome is only printed. It does not change the command's result, and the dump
  // and commit below do not depend on it.
  const validate::ValidationReport validation = validate::validate_layout(result.coords, input.tree);
  const runner::LayoutStats& stats = result.stats;
  std::string text = "\n" + validation.text() + "\nStats:\n";
  text += fmt::format("  pack:   {} ms, Σlinks = {:.1f}\n", stats.pack_ms, stats.sigma_link_pre);
  if (!options.pack_only) {
    // Both percentages compare with the sum after packing, not with the previous step: sums of
    // 200, 150 and 120 give -25.0% here and -40.0% for xswap.
    text += fmt::format("  iswap:  {} ms, {} swaps, Σlinks = {:.1f} ({:+.1f}%)\n", stats.iswap_ms, stats.iswap_swaps,
                        stats.sigma_link_after_iswap,
                        change_percent(stats.sigma_link_pre, stats.sigma_link_after_iswap));
    text += fmt::format("  xswap:  {} ms, {} swaps, Σlinks = {:.1f} ({:+.1f}%)\n", stats.xswap_ms, stats.xswap_swaps,
                        stats.sigma_link_after_xswap,
                        change_percent(stats.sigma_link_pre, stats.sigma_link_after_xswap));
  }
  // Covers loading or generating, layout and validation; the dump and the commit come later and
  // are not counted.
  const auto total_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  text += fmt::format("  total:  {} ms\n", total_ms);
  if (options.verbose) text += validation.torn_lines();
  report(text);

  // Done before the commit, so a dump that fails ends the run with nothing committed.
  if (options.dump_json) TRY(dump(*options.dump_json, input, result));

  if (options.commit) {
    // Asking to commit a synthetic layout is not an error: it warns and the command still
    // succeeds.
    if (!client) {
      report("warning: --commit requires --socket; ignoring (synthetic mode)\n");
    } else {
      report(fmt::format("Committing per-symbol layout to QUOR (hard-cap {})...\n", options.max_symbols_per_file));
      TRY_ASSIGN(const commit::LayoutPayload payload,
                 commit::commit_layout(*client, input, result.coords, options.max_symbols_per_file));
      report_commit(payload);
    }
  }
  return {};
}

}  // namespace tessary::layout
