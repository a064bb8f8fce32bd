// Shared fixtures of the HTTP tests: a database manager whose default
// database is a real engine in a temporary directory, builders of nodes,
// edges and the layout facts that the layout commit writes, and a reader of
// NDJSON bodies.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "database/database_manager.h"
#include "graph/engine_v2.h"
#include "http/http_state.h"
#include "http/read_view.h"

namespace quor::http::testing {

using common::u128;
using graph::EngineEdge;
using graph::EngineNode;

inline EngineNode node(u128 id, std::optional<std::string> type, std::optional<std::string> name,
                       std::optional<std::string> file, std::optional<std::string> metadata = std::nullopt) {
  EngineNode n;
  n.id = id;
  n.node_type = std::move(type);
  n.name = std::move(name);
  n.file = std::move(file);
  n.metadata = std::move(metadata);
  return n;
}

inline EngineEdge edge(u128 src, u128 dst, std::string type, std::optional<std::string> metadata = std::nullopt) {
  return EngineEdge{src, dst, std::move(type), std::move(metadata)};
}

// The id of a semantic id text, as the server derives it.
inline u128 sid(std::string_view text) { return graph::node_id_from_semantic_id(text); }

// The layout facts exactly as the layout commit writes them.
inline EngineEdge position(u128 symbol, int q, int r, std::optional<std::string> committed_at = std::nullopt) {
  std::string meta = fmt::format(R"({{"_source":"layout-pack","q":{},"r":{})", q, r);
  if (committed_at) meta += fmt::format(R"(,"committed_at":"{}")", *committed_at);
  meta += "}";
  return edge(symbol, sid(fmt::format("HEX::{},{}", q, r)), "LAYOUT_POSITION", meta);
}

inline EngineNode region(u128 id, int depth, const std::string& path_json, const std::string& kind,
                         const std::string& name_json, std::string extra = "") {
  return node(id, "REGION", "r", "<virtual>/layout-pack/x",
              fmt::format(R"({{"_source":"layout-pack","depth":{},"path":"{}","kind":"{}","name":"{}"{}}})", depth,
                          path_json, kind, name_json, extra));
}

inline EngineEdge layout_contains(u128 src, u128 dst) {
  return edge(src, dst, "CONTAINS", R"({"_source":"layout-pack"})");
}

// A temporary directory removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::path(::testing::TempDir()) / "http_XXXXXX").string();
    if (const char* made = ::mkdtemp(pattern.data())) path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A manager with its default database opened in a temporary directory.
class DefaultDatabase {
 public:
  DefaultDatabase() : manager_(dir_.path() / "data") {
    manager_.begin_load(graph::kDefaultDatabase);
    graph::load_default_database(dir_.path() / "proj" / ".tessary" / "db", manager_);
    state_ = HttpState::create(std::string("proj"), manager_);
  }

  // Adds the records and flushes them, under the database's write lock.
  void commit(std::vector<EngineNode> nodes, std::vector<EngineEdge> edges = {}) {
    auto db = manager_.get(graph::kDefaultDatabase);
    ASSERT_TRUE(db.ok());
    std::unique_lock lock(db.value()->store_lock());
    auto& store = db.value()->store();
    if (!nodes.empty()) {
      ASSERT_TRUE(store.add_nodes(std::move(nodes)).ok());
    }
    if (!edges.empty()) {
      ASSERT_TRUE(store.add_edges(std::move(edges), true).ok());
    }
    ASSERT_TRUE(store.flush().ok());
  }

  ReadView view() const { return std::move(open_default_view(manager_)).value(); }

  graph::DatabaseManager& manager() { return manager_; }
  const HttpState& state() const { return state_; }
  StreamCaches caches() const { return state_.caches(); }

 private:
  TempDir dir_;
  graph::DatabaseManager manager_;
  HttpState state_;
};

// The JSON objects of an NDJSON body; every line must end in a line feed.
inline std::vector<nlohmann::json> ndjson(const std::string& body) {
  std::vector<nlohmann::json> out;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated last line";
    if (end == std::string::npos) break;
    out.push_back(nlohmann::json::parse(body.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

inline std::vector<std::string> lines_of(const std::string& body) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < body.size()) {
    const size_t end = body.find('\n', start);
    out.push_back(body.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The lines of one record kind.
inline std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json>& records, std::string_view type) {
  std::vector<nlohmann::json> out;
  for (const auto& r : records)
    if (r.value("type", "") == type) out.push_back(r);
  return out;
}

}  // namespace quor::http::testing
