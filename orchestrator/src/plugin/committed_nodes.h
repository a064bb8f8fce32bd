// The nodes an analysis committed, kept by the orchestrator for a
// resolution step that reads them back (the Kotlin, JVM cross-language and
// C/C++ steps of a full run, streamed by type, and the JS/TS step, file by
// file).
//
// Reading a step's node types back from the server costs more than asking
// only for their ids: the ids of a type come in the order the full query
// gives its nodes (the resolvers may let the first of two same-named
// declarations win), and each id picks the record kept here, in the form the
// server answers it. A type whose ids are not all known here, or whose kept
// record the server could answer otherwise, is read back in full instead,
// so the request is the one the full query would make. The JS/TS step asks
// for the ids of one file's nodes in the same way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "plugin/bounded_tasks.h"
#include "quor/wire_records.h"

namespace tessary::plugin {

class CommittedNodes {
 public:
  // One kept node: what a stream selects it by (the record the server
  // answers, without its metadata) and its request form (write_json_value
  // of node_to_json of that record). A node of no kept type, kept for its
  // JS/TS file only, has no request form made: its record keeps its
  // metadata for the reader of its file to make it.
  struct Record {
    quor::WireNode node;
    std::vector<uint8_t> request_form;
  };

  // Keeps the nodes of `types` (texts of static storage, as the stream
  // selections name them) and, with `js_files`, every node whose file is a
  // JavaScript/TypeScript one.
  explicit CommittedNodes(std::vector<std::string_view> types, bool js_files = false);
  ~CommittedNodes();
  CommittedNodes(const CommittedNodes&) = delete;
  CommittedNodes& operator=(const CommittedNodes&) = delete;

  // Whether every node of this type is kept.
  bool keeps(std::string_view type) const;
  // Whether this node is kept.
  bool keeps(const quor::WireNode& node) const;

  // Takes the nodes of one commit that the server accepted, in commit
  // order: they are read, and their request forms made, on a thread of
  // their own while the caller goes on (the list is held until then); with
  // several commits still being made, the caller first waits for the
  // oldest. Safe to call from several threads.
  void add(std::shared_ptr<const std::vector<quor::WireNode>> nodes);

  // The kept records of `ids` (decimal texts, as findByType answers them),
  // in their order, once every add() so far is done (safe to call from
  // several threads); nothing when an id is unknown, was committed twice,
  // or its record is not sure to be what the server answers for it, or
  // when a commit's records could not be made (no memory). The
  // records stay valid while no add() runs.
  std::optional<std::vector<const Record*>> records_of(const std::vector<std::string>& ids) const;

  size_t size() const;

  // The record the server answers for a committed node (its id the stored
  // decimal one, absent texts empty, the exported flag as the store reads
  // it back), or nothing when that is not sure without the server: a
  // decimal semantic id, or an "__exported" member in the metadata text.
  static std::optional<quor::WireNode> as_answered(const quor::WireNode& committed);

 private:
  struct Entry {
    Record record;
    bool sure = true;  // false: unsure or committed more than once
  };

  // Reads one commit's nodes and adds their records; a large commit is
  // read in parts on threads of their own.
  void add_now(const std::vector<quor::WireNode>& nodes);
  // The entries of the kept nodes among `nodes`, in their order.
  std::vector<std::pair<std::string, Entry>> entries_of(std::span<const quor::WireNode> nodes) const;

  std::vector<std::string_view> types_;
  bool js_files_ = false;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Entry> by_id_;
  // A commit's records could not be made: no id is answered.
  std::atomic<bool> failed_{false};
  // Last, so that it is waited for before what its tasks fill goes.
  mutable BoundedTasks adding_{8};
};

}  // namespace tessary::plugin
