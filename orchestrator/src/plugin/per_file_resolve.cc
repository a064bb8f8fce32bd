#include "plugin/per_file_resolve.h"

#include "plugin/log_target.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "analyzer/node_json.h"
#include "analyzer/result_ids.h"
#include "plugin/resolve_protocol.h"

namespace tessary::plugin {

namespace {

constexpr uint64_t kCommitEvery = 500;
constexpr uint64_t kProgressEvery = 500;
constexpr std::string_view kResolveFile = "resolve-file";
// Requests sent ahead of their replies: enough for the worker never to wait
// for its next file, few enough that a failure leaves little to drop.
constexpr size_t kInFlight = 3;

void print_to_stderr(std::string_view line) { std::fwrite(line.data(), 1, line.size(), stderr); }

// Commits what the batch holds, if anything, and empties it. With `last`
// set the run's last commit is made even when empty if none came before
// it: it replaces what the previous run emitted.
Status commit_pending(PluginOutputBatch& batch, const Producer& step, quor::QuorClient& client,
                      uint64_t generation, ReplacedFiles& replaced, bool last = false) {
  if (batch.output.empty() && !(last && !replaced.any_taken())) return {};
  PluginOutput taken = std::exchange(batch.output, PluginOutput{});
  return commit_plugin_output(step, taken, client, generation, replaced);
}

// One file's request, ready to send.
struct Prepared {
  std::optional<Error> error;    // the query failed
  std::vector<uint8_t> payload;  // empty: the file has no nodes, nothing is sent
};

// Files read and encoded ahead of the loop on helper threads, each with its
// own connection: of n helpers, helper k takes files k, k + n, k + 2n, ...
// None reads more than kAhead files past the one the loop waits for, nor a
// file after a commit before the loop has made that commit, so every file
// is read after the commits the loop makes before it.
class Prefetch {
 public:
  using Read = std::function<Prepared(quor::QuorClient&, const std::string&)>;
  static constexpr size_t kHelpers = 2;
  static constexpr size_t kAhead = 32;

  Prefetch(const std::vector<std::string>& files,
           const std::function<quor::ClientResult<quor::QuorClient>()>& reader, uint64_t commit_every, Read read)
      : files_(files), read_(std::move(read)), slots_(files.size()) {
    // A commit comes after `commit_every` resolved files at the earliest.
    window_ = commit_every == 0 ? files.size() : static_cast<size_t>(commit_every);
    limit_ = std::min(files.size(), window_);
    if (!reader || files.size() < 2) return;
    std::vector<std::shared_ptr<quor::QuorClient>> connections;
    for (size_t k = 0; k < kHelpers; ++k) {
      auto opened = reader();
      if (!opened.ok()) break;
      connections.push_back(std::make_shared<quor::QuorClient>(std::move(opened).value()));
    }
    stride_ = connections.size();
    for (size_t k = 0; k < connections.size(); ++k) {
      helpers_.emplace_back([this, k, connection = connections[k]] { run(k, *connection); });
    }
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (std::thread& t : helpers_) t.join();
  }

  // File i's request as a helper read it (waiting for it); nothing when no
  // helper reads it.
  std::optional<Prepared> take(size_t i) {
    std::unique_lock lock(mutex_);
    if (helpers_.empty() || i >= slots_.size()) return std::nullopt;
    wanted_ = std::max(wanted_, i);
    changed_.notify_all();
    changed_.wait(lock, [&] { return slots_[i].state != Slot::kWaiting || given_up_[i % stride_] || i >= limit_; });
    if (slots_[i].state != Slot::kDone) return std::nullopt;
    slots_[i].state = Slot::kTaken;
    return std::move(slots_[i].prepared);
  }

  // A commit follows file i - 1: no file from i on is read until release(i).
  void hold_from(size_t i) {
    std::lock_guard lock(mutex_);
    limit_ = std::min(limit_, i);
  }
  // That commit is stored.
  void release(size_t i) {
    {
      std::lock_guard lock(mutex_);
      limit_ = std::min(files_.size(), i + window_);
    }
    changed_.notify_all();
  }

 private:
  struct Slot {
    enum State { kWaiting, kDone, kTaken } state = kWaiting;
    Prepared prepared;
  };

  void run(size_t k, quor::QuorClient& connection) {
    for (size_t i = k; i < files_.size(); i += stride_) {
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || (i < limit_ && i < wanted_ + kAhead); });
        if (stop_) return;
      }
      Prepared prepared = read_(connection, files_[i]);
      // After a failed read the loop reads this helper's files itself.
      const bool failed = prepared.error.has_value();
      {
        std::lock_guard lock(mutex_);
        slots_[i].prepared = std::move(prepared);
        slots_[i].state = Slot::kDone;
        if (failed) given_up_[k] = true;
      }
      changed_.notify_all();
      if (failed) return;
    }
  }

  const std::vector<std::string>& files_;
  Read read_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t window_ = 0;
  size_t limit_ = 0;   // no file from here on is read yet
  size_t wanted_ = 0;  // the file the loop waits for
  size_t stride_ = 1;
  std::array<bool, kHelpers> given_up_{};
  bool stop_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace

void extend_plugin_output(PluginOutputBatch& batch, const std::vector<quor::WireNode>& nodes,
                          const std::vector<quor::WireEdge>& edges) {
  batch.output.nodes.insert(batch.output.nodes.end(), nodes.begin(), nodes.end());
  batch.output.edges.insert(batch.output.edges.end(), edges.begin(), edges.end());
  ++batch.pending_files;
}

std::vector<std::string> collect_language_files(const std::vector<quor::WireNode>& modules,
                                                config::Language language, std::string_view project) {
  std::vector<std::string> files;
  for (const quor::WireNode& m : modules) {
    if (!m.file || !analyzer::node_in_project(m.semantic_id, m.file, project)) continue;
    if (config::language_of_path(*m.file) == language) files.push_back(*m.file);
  }
  return files;
}

ProgressFields resolve_progress_fields(std::string_view phase, uint64_t files_done, uint64_t total_files,
                                       uint64_t edges_so_far) {
  return {{"phase", std::string(phase)},
          {"files_done", std::to_string(files_done)},
          {"total_files", std::to_string(total_files)},
          {"edges_so_far", std::to_string(edges_so_far)}};
}

Result<PluginOutput> resolve_per_file(quor::QuorClient& client, process_pool::ProcessPool& pool,
                                      const process_pool::WorkerLease& worker, config::Language language,
                                      const Producer& step, uint64_t generation,
                                      const std::vector<config::WorkspacePackage>& workspace_packages,
                                      const ResolveReporting& reporting, const CommittedNodes* kept,
                                      const std::vector<quor::WireNode>* modules) {
  std::vector<quor::WireNode> queried;
  if (modules == nullptr) {
    auto read = client.query_nodes("MODULE");
    if (!read.ok()) return common::fail(client_failure(read.error()));
    queried = std::move(read).value();
    modules = &queried;
  }
  const std::vector<std::string> files = collect_language_files(*modules, language, step.project);
  reporting.log(config::LogEvent{config::LogLevel::kInfo, kPluginLogTarget, "Per-file resolve: discovered files",
                                 {{"files", std::to_string(files.size())}}});

  PluginOutputBatch batch;
  batch.commit_every = kCommitEvery;
  PluginOutput totals;
  std::vector<std::string> named = {virtual_file_of(step), edge_file_of(step)};
  if (step.replaces_unscoped && !step.project.empty()) {
    named.push_back(virtual_file_of(step.unscoped()));
    named.push_back(edge_file_of(step.unscoped()));
  }
  ReplacedFiles replaced(std::move(named));
  const auto& progress_line = reporting.progress_line ? reporting.progress_line : print_to_stderr;

  // While the worker resolves one file, the next files' nodes are read from
  // the database and encoded. Failures still end the run in file order: a
  // later file's read or send failure is looked at only after the replies
  // of the files before it.
  // Set before the step's first commit holding nodes: a file read after it
  // may hold them, which only the server knows.
  std::atomic<bool> step_nodes_committed{false};
  auto prepare = [&](quor::QuorClient& from, const std::string& file) {
    Prepared out;
    if (kept && !step_nodes_committed.load()) {
      auto ids = from.find_by_file(file);
      if (!ids.ok()) {
        out.error = client_failure(ids.error());
        return out;
      }
      if (ids->empty()) return out;
      if (const auto records = kept->records_of(*ids)) {
        ResolvePayload request;
        for (const CommittedNodes::Record* record : *records) {
          if (record->request_form.empty()) {
            request.add_node(analyzer::node_to_json(record->node));
          } else {
            request.add_encoded_node(record->request_form);
          }
        }
        out.payload = request.for_command(kResolveFile, workspace_packages);
        return out;
      }
    }
    auto nodes = from.query_nodes_by_file(file);
    if (!nodes.ok()) {
      out.error = client_failure(nodes.error());
      return out;
    }
    if (nodes->empty()) return out;
    // Each node encoded as it is made: its JSON form lives only while it is written.
    ResolvePayload request;
    for (const quor::WireNode& n : *nodes) request.add_node(analyzer::node_to_json(n));
    out.payload = request.for_command(kResolveFile, workspace_packages);
    return out;
  };
  auto failed_for = [](const std::string& file, support::Error error) {
    return std::move(error).context(fmt::format("resolve-file failed for '{}'", file));
  };
  Prefetch ahead(files, reporting.reader, batch.commit_every,
                 [&](quor::QuorClient& from, const std::string& file) { return prepare(from, file); });
  // File i as read ahead, or read here when no helper read it or its
  // helper's read failed (the error is then this connection's own).
  auto take = [&](size_t i) {
    if (std::optional<Prepared> got = ahead.take(i); got && !got->error) return std::move(*got);
    return prepare(client, files[i]);
  };

  // Requests go out up to kInFlight ahead of their replies, so the worker
  // finds its next file waiting when it has answered one; replies are read
  // in file order. No request goes past the next commit (the files after
  // it are sent once it is stored), yet the file after it is read ahead of
  // it as one file always was. `next` is file `to_send`'s request.
  struct Pending {
    size_t index = 0;
    bool sent = false;            // false: the file has no nodes, or `error`
    std::optional<Error> error;  // its read or send failed: the run ends there
  };
  std::deque<Pending> pending;
  size_t to_send = 0;
  size_t sent_now = 0;             // requests out without their replies read
  uint64_t sent_for_commit = 0;    // requests sent since the last commit
  Prepared next;
  if (!files.empty()) next = take(0);
  auto send_ahead = [&] {
    while (to_send < files.size() && sent_now < kInFlight &&
           (batch.commit_every == 0 || sent_for_commit < batch.commit_every)) {
      Prepared current = std::move(next);
      next = Prepared{};
      const size_t i = to_send++;
      if (!current.error && !current.payload.empty()) {
        auto sent = pool.send_on_worker(
            worker, std::string_view(reinterpret_cast<const char*>(current.payload.data()), current.payload.size()));
        if (!sent.ok()) current.error = failed_for(files[i], std::move(sent).error());
      }
      if (current.error) {
        // Its turn comes after the replies before it, as the run's end.
        pending.push_back(Pending{i, false, std::move(current.error)});
        to_send = files.size();
        return;
      }
      const bool sent = !current.payload.empty();
      sent_now += sent;
      sent_for_commit += sent;
      pending.push_back(Pending{i, sent, std::nullopt});
      if (to_send < files.size()) next = take(to_send);
    }
  };
  // After a failure the replies already on their way are read and dropped,
  // so the worker is left in step; nothing of theirs is kept.
  auto stop = [&](Error error) -> Result<PluginOutput> {
    while (pool.unanswered_on_worker(worker) > 0) (void)pool.receive_on_worker(worker);
    return common::fail(std::move(error));
  };

  while (to_send < files.size() || !pending.empty()) {
    send_ahead();
    if (pending.empty()) continue;
    Pending done_file = std::move(pending.front());
    pending.pop_front();
    const size_t i = done_file.index;
    if (done_file.error) return stop(std::move(*done_file.error));
    if (!done_file.sent) continue;
    --sent_now;
    auto reply = pool.receive_on_worker(worker);
    if (!reply.ok()) return stop(failed_for(files[i], std::move(reply).error()));
    auto decoded = decode_resolve_response({reinterpret_cast<const uint8_t*>(reply->data()), reply->size()},
                                           kResolveFile);
    if (!decoded.ok()) return stop(std::move(decoded).error());
    PluginOutput output = std::move(decoded).value();

    extend_plugin_output(batch, output.nodes, output.edges);
    totals.nodes.insert(totals.nodes.end(), std::make_move_iterator(output.nodes.begin()),
                        std::make_move_iterator(output.nodes.end()));
    totals.edges.insert(totals.edges.end(), std::make_move_iterator(output.edges.begin()),
                        std::make_move_iterator(output.edges.end()));

    if (batch.commit_every != 0 && batch.pending_files >= batch.commit_every) {
      batch.pending_files = 0;
      sent_for_commit = 0;
      // Files after the commit are read once it is stored, as the loop
      // itself would read them.
      ahead.hold_from(i + 1);
      if (!batch.output.nodes.empty()) step_nodes_committed.store(true);
      TRY(commit_pending(batch, step, client, generation, replaced));
      ahead.release(i + 1);
    }

    const uint64_t done = i + 1;
    if (done % kProgressEvery == 0 || done == files.size()) {
      progress_line(fmt::format("    Per-file resolve: {}/{} files ({} edges so far)\n", done, files.size(),
                                totals.edges.size()));
      if (reporting.profile) {
        reporting.profile("resolve_progress",
                          resolve_progress_fields(step.name, done, files.size(), totals.edges.size()));
      }
    }
  }
  TRY(commit_pending(batch, step, client, generation, replaced, /*last=*/!files.empty()));
  dedup_virtual_nodes(totals);
  return totals;
}

}  // namespace tessary::plugin
