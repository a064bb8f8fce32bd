#include "plugin/committed_nodes.h"

#include <algorithm>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "analyzer/node_json.h"
#include "config/language.h"
#include "plugin/plugin_output.h"
#include "plugin/resolve_protocol.h"
#include "quor/msgpack_writer.h"

namespace tessary::plugin {

namespace {

// Whether the text is one JSON object (what the store's exported flag is
// merged into; any other text keeps the flag from being read back).
bool is_json_object(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  return first != std::string_view::npos && text[first] == '{' && nlohmann::json::accept(text);
}

}  // namespace

CommittedNodes::CommittedNodes(std::vector<std::string_view> types, bool js_files)
    : types_(std::move(types)), js_files_(js_files) {}

bool CommittedNodes::keeps(std::string_view type) const {
  return std::find(types_.begin(), types_.end(), type) != types_.end();
}

bool CommittedNodes::keeps(const quor::WireNode& node) const {
  if (!node.node_type) return false;
  return keeps(*node.node_type) ||
         (js_files_ && node.file && config::language_of_path(*node.file) == config::Language::JsTs);
}

std::optional<quor::WireNode> CommittedNodes::as_answered(const quor::WireNode& committed) {
  const std::string& semantic = committed.semantic_id ? *committed.semantic_id : committed.id;
  // A semantic id in decimal digits is the id itself: the store keeps it
  // as that number, not as the text.
  if (semantic.empty() || semantic.find_first_not_of("+0123456789") == std::string::npos) return std::nullopt;
  const std::string id = stored_node_id(semantic);
  const std::string text = committed.metadata.value_or("");
  // The store merges the exported flag into the metadata as "__exported"
  // and reads that member back as the flag: a text already naming it is
  // answered as the store's merge makes it, which only the server knows.
  if (text.find("__exported") != std::string::npos) return std::nullopt;
  quor::WireNode out;
  out.id = id;
  out.semantic_id = semantic;
  out.node_type = committed.node_type.value_or("");
  out.name = committed.name.value_or("");
  out.file = committed.file.value_or("");
  out.exported = committed.exported && (text.empty() || text == "{}" || is_json_object(text));
  if (!text.empty()) out.metadata = text;
  return out;
}

CommittedNodes::~CommittedNodes() { adding_.wait(); }

void CommittedNodes::add(std::shared_ptr<const std::vector<quor::WireNode>> nodes) {
  adding_.run([this, nodes]() mutable {
    try {
      add_now(*nodes);
    } catch (...) {
      // A commit's records missing: every type is read back.
      failed_.store(true);
    }
    // The task stays with its thread's state until it is waited for: the
    // committed list (and the batch around it) goes now.
    nodes.reset();
  });
}

namespace {

// A commit's nodes are read in parts of this many at least, on up to
// kMaxParts threads: the run's first commits hold most of its nodes, and
// the resolution steps after the analysis wait for every record, so one
// thread reading such a commit alone would end the run on that thread.
constexpr size_t kNodesPerPart = 2048;
constexpr size_t kMaxParts = 8;

}  // namespace

std::vector<std::pair<std::string, CommittedNodes::Entry>> CommittedNodes::entries_of(
    std::span<const quor::WireNode> nodes) const {
  std::vector<std::pair<std::string, Entry>> entries;
  for (const quor::WireNode& node : nodes) {
    if (!keeps(node)) continue;
    std::optional<quor::WireNode> answered = as_answered(node);
    if (!answered) {
      // Known to be there, but not as what the server answers for it.
      entries.emplace_back(stored_node_id(node.semantic_id ? *node.semantic_id : node.id), Entry{{}, false});
      continue;
    }
    std::string id = answered->id;
    if (!keeps(*node.node_type)) {
      // Kept for its JS/TS file alone: the file's reader makes its request
      // form, off the analysis' time.
      entries.emplace_back(std::move(id), Entry{Record{std::move(*answered), {}}, true});
      continue;
    }
    quor::MsgpackWriter out(256);
    write_json_value(out, analyzer::node_to_json(*answered));
    std::vector<uint8_t> form = out.take();
    form.shrink_to_fit();
    answered->metadata.reset();
    entries.emplace_back(std::move(id), Entry{Record{std::move(*answered), std::move(form)}, true});
  }
  return entries;
}

void CommittedNodes::add_now(const std::vector<quor::WireNode>& nodes) {
  const size_t parts = std::clamp<size_t>(nodes.size() / kNodesPerPart, 1, kMaxParts);
  auto part = [&](size_t p) {
    return std::span<const quor::WireNode>(nodes).subspan(p * nodes.size() / parts,
                                                          (p + 1) * nodes.size() / parts - p * nodes.size() / parts);
  };
  // Declared before the threads that fill it, so that it outlives them
  // when a part throws (the futures wait for their threads as they go).
  std::vector<std::vector<std::pair<std::string, Entry>>> made(parts);
  std::vector<std::future<void>> others;
  for (size_t p = 1; p < parts; ++p) {
    try {
      others.push_back(std::async(std::launch::async, [&, p] { made[p] = entries_of(part(p)); }));
    } catch (const std::system_error&) {
      // No thread to be had: the part is read here.
      made[p] = entries_of(part(p));
    }
  }
  made[0] = entries_of(part(0));
  for (std::future<void>& f : others) f.get();
  // In the commit's order; a second record of an id makes it unsure
  // whichever part holds it.
  std::lock_guard lock(mu_);
  for (auto& entries : made) {
    for (auto& [id, entry] : entries) {
      auto [it, fresh] = by_id_.try_emplace(std::move(id), std::move(entry));
      // A second record of the id: which one the store keeps depends on
      // where each was committed.
      if (!fresh) it->second = Entry{{}, false};
    }
  }
}

std::optional<std::vector<const CommittedNodes::Record*>> CommittedNodes::records_of(
    const std::vector<std::string>& ids) const {
  adding_.wait();
  if (failed_.load()) return std::nullopt;
  std::vector<const Record*> out;
  out.reserve(ids.size());
  std::lock_guard lock(mu_);
  for (const std::string& id : ids) {
    const auto it = by_id_.find(id);
    if (it == by_id_.end() || !it->second.sure) return std::nullopt;
    out.push_back(&it->second.record);
  }
  return out;
}

size_t CommittedNodes::size() const {
  adding_.wait();
  std::lock_guard lock(mu_);
  return by_id_.size();
}

}  // namespace tessary::plugin
