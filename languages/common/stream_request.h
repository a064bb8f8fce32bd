// A resolver request read as MessagePack events straight into flat node
// records. A whole project's nodes held as a JSON document cost several
// times the resolution itself (millions of small objects built, walked and
// freed); these records hold only what the resolvers read. The MessagePack
// bytes are read with the common pull reader (msgpack_cursor.h), which
// compares keys in place and copies only the texts the records keep.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::lang {

// The members of a map in order, a member that is no text read as "".
using MetaMembers = std::vector<std::pair<std::string, std::string>>;

// One metadata member: text, integer, flag, a list or a map; anything else
// (floats, null) is kept as kOther and reads as absent. A list keeps its
// texts, its integers and its maps apart, each in order (a list's lists
// and other values are passed over). A map keeps its members' texts, and
// the texts of each member that is a list as one record of its own.
struct MetaValue {
  enum Kind { kOther, kString, kInt, kBool, kList, kMap } kind = kOther;
  std::string text;
  int64_t number = 0;
  bool flag = false;
  std::vector<std::string> list;  // kList: its texts
  std::vector<int64_t> numbers;   // kList: its integers
  // kList: its maps. kMap: for each member that is a list, in order, the
  // pairs (member's key, text) of that list's texts.
  std::vector<MetaMembers> records;
  MetaMembers members;  // kMap
};

// One streamed node: the fixed members, and its metadata members in order
// (but for the run stamps "_generation" and "_source", which are not kept).
struct StreamNode {
  std::string id, type, name, file;
  std::string semantic_id;  // "semanticId", empty when absent
  int64_t line = 0, column = 0;
  bool exported = false;  // "exported", false when absent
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
const MetaMembers* meta_map(const StreamNode& n, std::string_view key);
// The integers and the maps of a metadata list, or null when `key` is no list.
const std::vector<int64_t>* meta_numbers(const StreamNode& n, std::string_view key);
const std::vector<MetaMembers>* meta_records(const StreamNode& n, std::string_view key);
// The record of the list under `member` in the metadata map `key` (the
// pairs (member, text) of its texts, in order), or null when there is no
// such map, or no such list with a text.
const MetaMembers* meta_map_list(const StreamNode& n, std::string_view key, std::string_view member);

// The records of a JSON array of node objects (tests and in-process
// callers that already hold JSON).
std::vector<StreamNode> stream_nodes_of(const nlohmann::json& nodes);

// One streamed edge: its "src", "dst" and "type" texts.
struct StreamEdge {
  std::string src, dst, type;
};

// A decoded request: "cmd", the "nodes" and "edges" arrays as records, and
// every other top-level member as JSON (small: settings such as
// "workspace_packages").
struct StreamRequest {
  bool is_map = false;   // the request is a map
  bool has_cmd = false;  // with a "cmd" member
  std::string cmd;       // its text, empty when no text
  std::vector<StreamNode> nodes;
  std::vector<StreamEdge> edges;
  std::map<std::string, nlohmann::json, std::less<>> fields;

  // The member `key`, or null.
  const nlohmann::json& field(std::string_view key) const;
};

// The metadata members a resolver reads. Given one, the reader keeps only
// those members of each node (the others are passed over, still checked):
// a project's records then take a fraction of the memory, most of whose
// pages would otherwise be touched once only to be filled.
using MetaKeys = std::unordered_set<std::string_view>;

// Decodes the MessagePack `payload` into `out`. Returns the empty text, or
// what is wrong with the bytes (cut, malformed or followed by more bytes).
// With `keep`, only those metadata members are kept.
std::string read_stream_request(std::string_view payload, StreamRequest& out, const MetaKeys* keep = nullptr);

// Decodes `payload`, hands a request map with "cmd" to `commands_for`,
// which returns the reply's commands (an array), and encodes the reply.
// The error replies are those of answer_resolve_request.
std::string answer_stream_request(std::string_view payload,
                                  const std::function<nlohmann::json(const StreamRequest& request)>& commands_for,
                                  const MetaKeys* keep = nullptr);

}  // namespace tessary::lang
