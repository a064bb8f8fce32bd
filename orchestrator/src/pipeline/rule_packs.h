// The rule-pack phase: the server's derive engine materializes the 22
// built-in rule packs, one request per pack in a fixed order. Each pack is
// the only producer of its slice of the graph, so the phase never stops
// early: a failed pack is logged and remembered, the others still run, and
// the phase then fails with a report naming every missing slice.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/log_event.h"
#include "pipeline/profile_log.h"
#include "pipeline/run_connection.h"

namespace tessary::pipeline {

// "@stdlib/" and the pack name, in request order.
extern const std::array<std::string_view, 22> kStdlibRulePacks;

// The slice a pack produces, for the failure report; "(unregistered pack)"
// for a reference outside the table.
std::string_view rule_pack_slice(std::string_view reference);

struct RulePackFailure {
  std::string reference;
  std::string error;
};

// The report: a header line, one "  {ref} — owns: {slice} — error: {error}"
// line per failure, and the closing sentence (no final line feed).
std::string report_rule_pack_failures(const std::vector<RulePackFailure>& failures);

// Makes what the run committed with deferred indexing readable by the
// packs: the index rebuild, or, with `compact` (a full run's bulk load), a
// compaction, which flushes as the rebuild does. By then the load holds all
// but the packs' edges and the diagnostics: the packs and the diagnostics
// queries read merged segments, the queries at the version the packs leave
// (the scan tables the packs built still serve them), and the compaction
// that ends the load has little more than those two left to merge. A failed
// compaction is a WARN, and the indexes are rebuilt instead. Error: "Failed
// to rebuild indexes before the rule packs" over the client error.
Status prepare_rule_pack_reads(RunConnection& connection, bool compact, const config::LogSink& log);

// Runs the phase. Each pack takes the connection through usable(), so one
// that broke the connection does not make the rest fail with it. Logs
// "Rule pack materialized" (pack, ms, edges) or the ERROR for a failed pack;
// profile events "rule_pack_complete" and, for "@stdlib/depends",
// "depends_on_complete_v2". Error: the report of every failure.
Status materialize_rule_packs(RunConnection& connection, PerfLog* profile, uint64_t imports_from_edges,
                              const config::LogSink& log);

}  // namespace tessary::pipeline
