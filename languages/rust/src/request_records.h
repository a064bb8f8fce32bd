// A resolver request read as MessagePack events into flat records: the
// "cmd" text, each node of "nodes" with the fields and metadata the Rust
// resolver reads, and each edge of "edges". Nothing of the request is held
// as a JSON document: a whole workspace's nodes as one tree cost several
// times the memory and the time of the resolution itself.
//
// The records' texts are views into the payload, which must outlive them;
// texts made from them later go to the records' StringPool. Metadata
// values that are lists or maps (a module's declared `mod` items, a
// trait's supertraits, a call's receiver position) are kept as small JSON
// values.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tessary::rust_resolve {

// Kept copies of texts. Views it hands out stay valid while the pool lives;
// the pool does not move.
class StringPool {
 public:
  StringPool() = default;
  StringPool(const StringPool&) = delete;
  StringPool& operator=(const StringPool&) = delete;

  // A kept copy of `text`.
  std::string_view keep(std::string_view text);

 private:
  std::vector<std::unique_ptr<char[]>> chunks_;
  size_t used_ = 0;
  size_t capacity_ = 0;
};

// One metadata value: a text, an integer, a flag, or a list or map.
struct MetaValue {
  enum Kind : uint8_t { kOther, kString, kInt, kBool, kJson } kind = kOther;
  bool flag = false;
  int64_t number = 0;
  std::string_view text;
  const nlohmann::json* json = nullptr;  // kJson: owned by the request's records
};

struct MetaEntry {
  std::string_view key;
  MetaValue value;
};

// One node as the request carried it; the views point into the payload.
struct NodeRecord {
  std::string_view id, semantic_id, type, name, file;
  int64_t line = 0;
  int64_t column = 0;
  bool exported = false;
  uint32_t meta_begin = 0;  // its metadata: entries [meta_begin, meta_begin + meta_count)
  uint32_t meta_count = 0;
  std::string_view bytes;  // the node's whole encoded record
};

struct EdgeRecord {
  std::string_view src, dst, type;
};

// The records of one request.
struct RequestRecords {
  bool is_map = false;
  bool has_cmd = false;
  std::string cmd;
  StringPool pool;
  std::vector<NodeRecord> nodes;
  std::vector<MetaEntry> meta;
  std::deque<nlohmann::json> lists;  // the kJson values
  std::vector<EdgeRecord> edges;
  std::string state_path;  // "state": where resolution state is kept between runs
  // "buckets": {"count": n, "since": token}: the reply's edges go in n
  // buckets by their sources' files, and with the token of the reply whose
  // edges the asker holds, only the buckets that changed since are sent.
  uint32_t bucket_count = 0;
  std::optional<uint64_t> buckets_since;
  // "base": the request carries the facts of some files only, and the rest
  // are kept facts the resolver reads itself (see base_facts.h).
  std::optional<nlohmann::json> base;
  // What texts of records taken from elsewhere view (kept facts read from
  // a file), for as long as the records live.
  std::vector<std::shared_ptr<const void>> held;
  // Nodes taken from kept facts that were made ready for resolution while
  // they were read (see base_facts.h): what was made of them, and by place,
  // the kept node each node is (kSentNode: one the request carried).
  std::shared_ptr<void> prepared_nodes;
  std::vector<uint32_t> kept_node_of;
  static constexpr uint32_t kSentNode = 0xffffffff;
  // Over kept facts: by place, a number for each node's file record
  // (below file_numbers; equal numbers, equal file texts), so that a file
  // is found by its number instead of by its text.
  std::vector<uint32_t> file_of_node;
  uint32_t file_numbers = 0;
};

// Reads `payload` (a MessagePack request) into `out`, whose texts view the
// payload. Returns the empty text, or what is wrong with the payload
// ("unexpected end of request", "invalid MessagePack byte 0x..", ...).
// Keys it does not know are passed over; so are "nodes" and "edges" (read
// through, not kept) that come after a "cmd" other than `facts_for`, when
// it is given: the facts are most of a request, and a command that reads
// none is answered without them.
// A number of at most 64 bits and no sign, however it was written (a
// request's integers read as signed ones).
std::optional<uint64_t> natural_number(const nlohmann::json& value);

// Appends the node or edge that `bytes` encode whole (one request object)
// to `out`, whose texts view `bytes`; false when they are not one.
bool read_node_record(std::string_view bytes, RequestRecords& out);
bool read_edge_record(std::string_view bytes, RequestRecords& out);

std::string read_request(std::string_view payload, RequestRecords& out,
                         std::optional<std::string_view> facts_for = std::nullopt);

}  // namespace tessary::rust_resolve
