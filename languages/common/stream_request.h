// A resolver request read as MessagePack events straight into flat node
// records. A whole project's nodes held as a JSON document cost several
// times the resolution itself (millions of small objects built, walked and
// freed); these records hold only what the resolvers read. The MessagePack
// bytes are decoded here (each string made in one piece), not by the JSON
// library's reader, which builds strings a byte at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::lang {

// One metadata member: text, integer, flag, a list of texts or a map (its
// members in order, a member that is no text read as ""); anything else
// (floats, null) is kept as kOther and reads as absent.
struct MetaValue {
  enum Kind { kOther, kString, kInt, kBool, kList, kMap } kind = kOther;
  std::string text;
  int64_t number = 0;
  bool flag = false;
  std::vector<std::string> list;
  std::vector<std::pair<std::string, std::string>> members;
};

// One streamed node: the fixed members, and its metadata members in order.
struct StreamNode {
  std::string id, type, name, file;
  std::string semantic_id;  // "semanticId", empty when absent
  int64_t line = 0, column = 0;
  std::vector<std::pair<std::string, MetaValue>> meta;

  const MetaValue* find(std::string_view key) const {
    for (const auto& [k, v] : meta) {
      if (k == key) return &v;
    }
    return nullptr;
  }
};

// The text of a fixed member ("id", "type", "name", "file" or "semanticId"), or empty.
const std::string& text(const StreamNode& n, std::string_view key);
// A metadata member of the kind asked for, or `absent` / empty / false.
std::string meta_text(const StreamNode& n, std::string_view key);
bool meta_flag(const StreamNode& n, std::string_view key);
int64_t meta_int(const StreamNode& n, std::string_view key, int64_t absent = 0);
std::vector<std::string> meta_list(const StreamNode& n, std::string_view key);
// The members of a metadata map, or null when `key` is no map.
const std::vector<std::pair<std::string, std::string>>* meta_map(const StreamNode& n, std::string_view key);

// The records of a JSON array of node objects (tests and in-process
// callers that already hold JSON).
std::vector<StreamNode> stream_nodes_of(const nlohmann::json& nodes);

// A decoded request: "cmd", the "nodes" array as records, and every other
// top-level member as JSON (small: settings such as "workspace_packages").
struct StreamRequest {
  std::string cmd;
  std::vector<StreamNode> nodes;
  std::map<std::string, nlohmann::json, std::less<>> fields;

  // The member `key`, or null.
  const nlohmann::json& field(std::string_view key) const;
};

// Decodes `payload`, hands a request map with "cmd" to `commands_for`,
// which returns the reply's commands (an array), and encodes the reply.
// The error replies are those of answer_resolve_request.
std::string answer_stream_request(std::string_view payload,
                                  const std::function<nlohmann::json(const StreamRequest& request)>& commands_for);

}  // namespace tessary::lang
