#include "pipeline/batch_commit.h"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <new>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "analyzer/analysis_roads.h"
#include "analyzer/graph_facts.h"
#include "analyzer/result_ids.h"
#include "analyzer/result_repairs.h"
#include "gc/metadata_stamp.h"
#include "pipeline/log_output.h"
#include "quor/request_encoding.h"

namespace tessary::pipeline {

namespace {

// Appends `nodes`/`edges` stamped with `source` and the generation.
void append_stamped(std::vector<quor::WireNode>& out_nodes, std::vector<quor::WireEdge>& out_edges,
                    std::vector<quor::WireNode> nodes, std::vector<quor::WireEdge> edges, uint64_t generation,
                    std::string_view source) {
  for (quor::WireNode& node : nodes) {
    gc::stamp_metadata(node.metadata, generation, source);
    out_nodes.push_back(std::move(node));
  }
  for (quor::WireEdge& edge : edges) {
    gc::stamp_metadata(edge.metadata, generation, source);
    out_edges.push_back(std::move(edge));
  }
}

}  // namespace

void count_node_kinds(analyzer::FileAnalysisResult& result) {
  if (!result.analysis) return;
  analyzer::FileMetrics& m = result.metrics;
  for (const analyzer::GraphNode& node : result.analysis->nodes) {
    const std::string& t = node.type;
    if (t == "CALL") {
      ++m.call_count;
    } else if (t == "CLASS" || t == "METHOD" || t == "FUNCTION" || t == "VARIABLE" || t == "CONSTANT") {
      ++m.decl_count;
    } else if (t == "REFERENCE") {
      ++m.ref_count;
    } else if (t == "PROPERTY_ACCESS") {
      ++m.prop_count;
    }
  }
}

namespace {

// One result's records, made apart from the others'.
struct PreparedFile {
  std::vector<quor::WireNode> nodes;
  std::vector<quor::WireEdge> edges;
  std::vector<std::string> changed_files;
  // The records' encodings, when the batch is encoded ahead and they fitted.
  std::vector<uint8_t> node_bytes;
  std::vector<uint8_t> edge_bytes;
  bool encoded = false;
};

// Post-processes the result and makes its records: the analysis' nodes and
// edges, its METRIC facts and its ISSUE facts, in that order.
PreparedFile prepare_file(const BatchContext& context, const std::string& prefix,
                          analyzer::FileAnalysisResult& result) {
  PreparedFile out;
  const std::string path_text = analyzer::relative_path_texts({result.path}, "")[0];
  bool analysed = false;
  if (result.analysis) {
    // A file whose facts do not fit in memory fails alone: its analysis
    // is dropped and it keeps only an ISSUE node, instead of the whole
    // run ending on std::bad_alloc.
    try {
      analyzer::postprocess_analysis(*result.analysis, result.path, context.root, context.project, context.log);
      const analyzer::RecordStamp stamp{context.generation, "analyzer"};
      out.nodes.reserve(result.analysis->nodes.size());
      // The analysis is dropped below: its texts move into the records.
      for (analyzer::GraphNode& node : result.analysis->nodes) {
        out.nodes.push_back(analyzer::into_stamped_wire_node(std::move(node), stamp));
      }
      out.edges.reserve(result.analysis->edges.size());
      for (analyzer::GraphEdge& edge : result.analysis->edges) {
        out.edges.push_back(analyzer::into_stamped_wire_edge(std::move(edge), stamp));
      }
      out.changed_files.push_back(std::move(result.analysis->file));
      analysed = true;
      // The records hold everything committed from here on: the analysis's
      // trees are freed on this thread rather than by the one committer.
      result.analysis.reset();
    } catch (const std::bad_alloc&) {
      out = PreparedFile{};
      const size_t node_count = result.analysis->nodes.size();
      result.analysis.reset();
      analyzer::record_failure(result, path_text,
                               fmt::format("Out of memory while preparing the {} graph nodes of {}; the file is "
                                           "not analysed",
                                           node_count, path_text));
    }
  }
  const std::string rel = analyzer::relative_path_texts({result.path}, prefix)[0];
  analyzer::GraphFacts metrics = analyzer::emit_parse_metric_nodes(
      result.metrics, rel, context.project, analyzer::BuildStamp{context.generation, "orchestrator-metrics"});
  std::move(metrics.nodes.begin(), metrics.nodes.end(), std::back_inserter(out.nodes));
  std::move(metrics.edges.begin(), metrics.edges.end(), std::back_inserter(out.edges));
  if (!result.issues.empty()) {
    const bool absent = !analysed;
    analyzer::GraphFacts issues = analyzer::emit_issue_nodes(result.issues, rel, context.project, absent);
    append_stamped(out.nodes, out.edges, std::move(issues.nodes), std::move(issues.edges), context.generation,
                   "analyzer");
    if (absent) out.changed_files.push_back(rel);
  }
  return out;
}

// Prepares every result of the batch, on up to `threads` threads: the
// files are independent, and this work (repairs, metadata texts) would
// otherwise hold the one committer while the analysis tasks wait on it.
std::vector<PreparedFile> prepare_batch(const BatchContext& context,
                                        std::vector<analyzer::FileAnalysisResult>& batch, bool encode) {
  const std::string prefix = analyzer::root_prefix(context.root);
  std::vector<PreparedFile> prepared(batch.size());
  const std::function<void(size_t)> work = [&](size_t i) {
    PreparedFile& file = prepared[i];
    file = prepare_file(context, prefix, batch[i]);
    if (!encode) return;
    // Encodings that do not fit in memory are left to the send, which
    // encodes the whole request then (see AnalysisBatchSend::transmit).
    try {
      file.node_bytes = quor::encode_node_run(file.nodes);
      file.edge_bytes = quor::encode_edge_run(file.edges);
      file.encoded = true;
    } catch (const std::bad_alloc&) {
      file.node_bytes = {};
      file.edge_bytes = {};
    }
  };
  const size_t threads = std::min<size_t>(std::max<size_t>(context.prepare_threads, 1), batch.size());
  if (threads <= 1) {
    for (size_t i = 0; i < batch.size(); ++i) work(i);
    return prepared;
  }
  if (context.crew) {
    context.crew->run(batch.size(), work);
  } else {
    PrepareCrew(threads - 1).run(batch.size(), work);
  }
  return prepared;
}

}  // namespace

PrepareCrew::PrepareCrew(size_t helpers) {
  threads_.reserve(helpers);
  for (size_t t = 0; t < helpers; ++t) threads_.emplace_back([this] { serve(); });
}

PrepareCrew::~PrepareCrew() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

// Runs the round's indexes not yet taken, until none is left; how many it ran.
size_t PrepareCrew::take_turns(size_t n, const std::function<void(size_t)>& work) {
  size_t did = 0;
  for (size_t i = next_++; i < n; i = next_++) {
    work(i);
    ++did;
  }
  return did;
}

void PrepareCrew::serve() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [&] { return stop_ || round_ != seen; });
    if (stop_) return;
    seen = round_;
    if (!work_) continue;  // woken after the round ended
    const std::function<void(size_t)>& work = *work_;
    const size_t n = n_;
    ++inside_;
    lock.unlock();
    const size_t did = take_turns(n, work);
    lock.lock();
    finished_ += did;
    --inside_;
    if (finished_ == n_ && inside_ == 0) done_.notify_all();
  }
}

void PrepareCrew::run(size_t n, const std::function<void(size_t)>& work) {
  {
    std::lock_guard lock(mu_);
    work_ = &work;
    n_ = n;
    next_ = 0;
    finished_ = 0;
    ++round_;
  }
  wake_.notify_all();
  const size_t did = take_turns(n, work);
  std::unique_lock lock(mu_);
  finished_ += did;
  done_.wait(lock, [&] { return finished_ == n_ && inside_ == 0; });
  work_ = nullptr;
  n_ = 0;
}

namespace {

// What a record's field names, lengths and flags take beside its texts:
// more than they do, so that the estimate errs on the large side.
constexpr size_t kRecordOverheadBytes = 64;

size_t optional_size(const std::optional<std::string>& text) { return text ? text->size() : 0; }

}  // namespace

size_t request_bytes_of(const quor::WireNode& node) {
  return kRecordOverheadBytes + node.id.size() + optional_size(node.semantic_id) + optional_size(node.node_type) +
         optional_size(node.name) + optional_size(node.file) + optional_size(node.metadata);
}

size_t request_bytes_of(const quor::WireEdge& edge) {
  return kRecordOverheadBytes + edge.src.size() + edge.dst.size() + edge.edge_type.size() +
         optional_size(edge.metadata);
}

PreparedBatch prepare_analysis_batch(const BatchContext& context, uint64_t files_done,
                                     std::vector<analyzer::FileAnalysisResult>& batch,
                                     quor::EncodedRecords* encoded) {
  PreparedBatch out;
  out.files_done = files_done;
  std::vector<PreparedFile> prepared = prepare_batch(context, batch, encoded != nullptr);
  size_t node_total = 0;
  size_t edge_total = 0;
  for (const PreparedFile& file : prepared) {
    node_total += file.nodes.size();
    edge_total += file.edges.size();
    for (const quor::WireNode& n : file.nodes) out.request_bytes += request_bytes_of(n);
    for (const quor::WireEdge& e : file.edges) out.request_bytes += request_bytes_of(e);
  }
  std::vector<quor::WireNode>& nodes = out.nodes;
  std::vector<quor::WireEdge>& edges = out.edges;
  std::vector<std::string>& changed_files = out.changed_files;
  nodes.reserve(node_total);
  edges.reserve(edge_total);
  // Encoded runs only when every file's are there.
  const bool all_encoded =
      encoded && std::all_of(prepared.begin(), prepared.end(), [](const PreparedFile& f) { return f.encoded; });
  for (size_t i = 0; i < batch.size(); ++i) {
    const analyzer::FileAnalysisResult& result = batch[i];
    out.errors += result.warnings.size();
    if (!result.warnings.empty()) {
      const std::string path_text = analyzer::relative_path_texts({result.path}, "")[0];
      for (const std::string& text : result.warnings) {
        log(context.log, config::LogLevel::kError, text, {{"file", path_text}});
      }
    }
    PreparedFile& file = prepared[i];
    if (all_encoded) {
      encoded->node_count += file.nodes.size();
      encoded->edge_count += file.edges.size();
      if (!file.node_bytes.empty()) encoded->node_runs.push_back(std::move(file.node_bytes));
      if (!file.edge_bytes.empty()) encoded->edge_runs.push_back(std::move(file.edge_bytes));
    }
    std::move(file.nodes.begin(), file.nodes.end(), std::back_inserter(nodes));
    std::move(file.edges.begin(), file.edges.end(), std::back_inserter(edges));
    std::move(file.changed_files.begin(), file.changed_files.end(), std::back_inserter(changed_files));
    file = PreparedFile{};
  }
  return out;
}

namespace {

void log_batch_commit(const BatchContext& context, const PreparedBatch& prepared) {
  log(context.log, config::LogLevel::kInfo, "Committing batch to QUOR",
      {{"progress", fmt::format("{}/{}", prepared.files_done, context.total_files)},
       {"files", std::to_string(prepared.changed_files.size())},
       {"nodes", std::to_string(prepared.nodes.size())},
       {"edges", std::to_string(prepared.edges.size())}});
}

BatchCounts sent_counts(const PreparedBatch& prepared) {
  return BatchCounts{prepared.nodes.size(), prepared.edges.size(), prepared.errors};
}

}  // namespace

Result<BatchCounts> send_analysis_batch(const BatchContext& context, quor::QuorClient& client,
                                        const PreparedBatch& prepared) {
  BatchCounts counts;
  counts.errors = prepared.errors;
  // Nothing names a file to replace: the records are dropped unsent, so
  // they do not count as committed.
  if (prepared.changed_files.empty()) return counts;

  log_batch_commit(context, prepared);
  auto committed = client.commit_batch(prepared.changed_files, prepared.nodes, prepared.edges, true);
  if (!committed.ok()) return common::fail(with_context("Failed to commit analysis batch", committed.error()));
  return sent_counts(prepared);
}

AnalysisBatchSend::AnalysisBatchSend(const BatchContext& context, quor::QuorClient& client,
                                     std::shared_ptr<const PreparedBatch> prepared,
                                     std::optional<quor::EncodedRecords> encoded)
    : context_(context), client_(client), prepared_(std::move(prepared)), encoded_(std::move(encoded)) {}

bool AnalysisBatchSend::complete_writes() const {
  const PreparedBatch& p = *prepared_;
  return !p.changed_files.empty() && (p.nodes.size() > kBatchRequestRecords || p.edges.size() > kBatchRequestRecords ||
                                      p.request_bytes > kBatchRequestBytes);
}

Status AnalysisBatchSend::transmit() {
  const PreparedBatch& p = *prepared_;
  // What was encoded ahead goes once written (or when it is not sent). It
  // is used only when it holds every record: else the request is encoded
  // whole here.
  const std::optional<quor::EncodedRecords> encoded = std::move(encoded_);
  encoded_.reset();
  if (p.changed_files.empty() || complete_writes()) return {};
  log_batch_commit(context_, p);
  const bool whole = encoded && encoded->node_count == p.nodes.size() && encoded->edge_count == p.edges.size();
  auto sent = whole ? client_.begin_encoded_commit(p.changed_files, *encoded, true)
                    : client_.begin_commit(p.changed_files, p.nodes, p.edges, true);
  if (!sent.ok()) return common::fail(with_context("Failed to commit analysis batch", sent.error()));
  sent_ = std::move(sent).value();
  return {};
}

Result<BatchCounts> AnalysisBatchSend::complete() {
  const PreparedBatch& p = *prepared_;
  if (!sent_) return send_analysis_batch(context_, client_, p);
  auto committed = client_.await_commit(*sent_);
  sent_.reset();
  if (!committed.ok()) return common::fail(with_context("Failed to commit analysis batch", committed.error()));
  return sent_counts(p);
}

Result<BatchCounts> commit_analysis_batch(const BatchContext& context, uint64_t files_done,
                                          quor::QuorClient& client,
                                          std::vector<analyzer::FileAnalysisResult>& batch) {
  const PreparedBatch prepared = prepare_analysis_batch(context, files_done, batch);
  return send_analysis_batch(context, client, prepared);
}

}  // namespace tessary::pipeline
