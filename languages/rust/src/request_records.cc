/*
 * Walks a MessagePack request once from front to back with a cursor and files what it meets in
 * flat vectors. read_request goes through the top-level map and hands the two big lists to
 * read_list, which calls read_node or read_edge for each element; read_node_record and
 * read_edge_record run the same two readers over the bytes of a single record. A reader returns
 * false on damaged input, and the cursor's error text travels up as the reason. Values of an
 * unexpected type are mostly passed over instead of refused, and the cursor has to be moved past
 * each one, or the next read would start in the middle of it.
 */
#include "request_records.h"

#include "languages/common/msgpack_cursor.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tessary::rust_resolve {

// Copies go one after another into the newest chunk. The chunks are separate heap arrays, so
// growth of the vector that owns them moves no text. An empty text takes no room and comes back as
// a view with null data.
std::string_view StringPool::keep(std::string_view text) {
  if (text.empty()) return {};
  // Both counters start at 0, so the first text that is not empty opens the first chunk. Later the
  // unused end of a chunk is given up: with 6 bytes left, a text of 10 starts a new one.
  if (capacity_ - used_ < text.size()) {
    // A text longer than 1 MiB gets a chunk of exactly its own size.
    const size_t size = std::max<size_t>(size_t{1} << 20, text.size());
    chunks_.push_back(std::make_unique<char[]>(size));
    used_ = 0;
    capacity_ = size;
  }
  char* at = chunks_.back().get() + used_;
  std::memcpy(at, text.data(), text.size());
  used_ += text.size();
  return {at, text.size()};
}

namespace {

using nlohmann::json;

using Cursor = lang::MsgpackCursor;

// Any value as a metadata value; lists and maps become JSON in `lists`.
bool meta_value(Cursor& in, MetaValue& out, std::deque<json>& lists) {
  if (!in.peek()) return false;
  if (const std::optional<std::string_view> t = in.text()) {
    out.kind = MetaValue::kString;
    out.text = *t;
    return true;
  }
  // No text can mean another type or a damaged payload; only the cursor's failed state tells the
  // two apart.
  if (in.failed()) return false;
  if (const std::optional<bool> flag = in.boolean()) {
    out.kind = MetaValue::kBool;
    out.flag = *flag;
    return true;
  }
  if (std::optional<int64_t> n = in.integer()) {
    out.kind = MetaValue::kInt;
    out.number = *n;
    return true;
  }
  if (in.failed()) return false;
  // Whatever is left is passed over and counts as success, with `out` still kOther; read_node
  // keeps such a metadata entry under its key.
  if (!in.at_container()) return in.skip(0);
  json value;
  if (!in.to_json(value, 0)) return false;
  lists.push_back(std::move(value));
  out.kind = MetaValue::kJson;
  // The pointer stays good while more values are added, because push_back on a deque does not move
  // its elements. A vector here would leave earlier entries dangling.
  out.json = &lists.back();
  return true;
}

bool read_node(Cursor& in, RequestRecords& out) {
  const char* const start = in.position();
  const std::optional<uint32_t> fields = in.map_header();
  // An element that is not a map adds no record and does not end the list.
  if (!fields) return in.skip(2);
  NodeRecord node;
  // All nodes share one metadata vector. A node's entries lie side by side in it because nodes are
  // read one at a time and nothing else appends meanwhile.
  node.meta_begin = static_cast<uint32_t>(out.meta.size());
  for (uint32_t i = 0; i < *fields; ++i) {
    const std::optional<std::string_view> key = in.text();
    if (!key) {
      // The key is not a text, so two values are skipped, the key and what belongs to it, to stay
      // in step with the map's pairs.
      if (in.failed() || !in.skip(3) || !in.skip(3)) return false;
      continue;
    }
    if (*key == "metadata") {
      const std::optional<uint32_t> entries = in.map_header();
      if (!entries) {
        if (!in.skip(3)) return false;
        continue;
      }
      for (uint32_t m = 0; m < *entries; ++m) {
        const std::optional<std::string_view> meta_key = in.text();
        MetaValue value;
        if (!meta_key) {
          if (in.failed() || !in.skip(4) || !in.skip(4)) return false;
          continue;
        }
        if (!meta_value(in, value, out.lists)) return false;
        out.meta.push_back({*meta_key, value});
      }
      continue;
    }
    MetaValue value;
    if (!meta_value(in, value, out.lists)) return false;
    // A field counts only with the type expected of it: a "line" sent as text leaves the line at
    // 0.
    if (value.kind == MetaValue::kString) {
      if (*key == "id") node.id = value.text;
      else if (*key == "semanticId") node.semantic_id = value.text;
      else if (*key == "type") node.type = value.text;
      else if (*key == "name") node.name = value.text;
      else if (*key == "file") node.file = value.text;
    } else if (value.kind == MetaValue::kInt) {
      if (*key == "line") node.line = value.number;
      else if (*key == "column") node.column = value.number;
    } else if (value.kind == MetaValue::kBool && *key == "exported") {
      node.exported = value.flag;
    }
  }
  // With 10 entries before this node and 13 now, the count is 3 and the range is [10, 13).
  node.meta_count = static_cast<uint32_t>(out.meta.size() - node.meta_begin);
  // Spans the record from its map header to its last value. The resolver digests these bytes, so a
  // change in a field that is not read here still marks the node's file as changed.
  node.bytes = std::string_view(start, static_cast<size_t>(in.position() - start));
  out.nodes.push_back(node);
  return true;
}

bool read_edge(Cursor& in, RequestRecords& out) {
  const std::optional<uint32_t> fields = in.map_header();
  if (!fields) return in.skip(2);
  EdgeRecord edge;
  for (uint32_t i = 0; i < *fields; ++i) {
    const std::optional<std::string_view> key = in.text();
    // A key that is not a text is skipped alone; its value is still read below and then dropped,
    // which keeps the pairs in step.
    if (!key && (in.failed() || !in.skip(3))) return false;
    const std::optional<std::string_view> value = in.text();
    if (!value) {
      if (in.failed() || !in.skip(3)) return false;
      continue;
    }
    if (!key) continue;
    if (*key == "src") edge.src = *value;
    else if (*key == "dst") edge.dst = *value;
    else if (*key == "type") edge.type = *value;
  }
  // Fields that were missing or not texts stay empty views; the edge is kept all the same.
  out.edges.push_back(edge);
  return true;
}

// An array of records, each read by `one`; any other value is passed over.
template <class ReadOne>
bool read_list(Cursor& in, RequestRecords& out, ReadOne one, void (*reserve)(RequestRecords&, size_t),
               std::string_view payload, size_t least_bytes) {
  const std::optional<uint32_t> size = in.array_header();
  if (!size) return in.skip(1);
  // Room for what the list says it holds, but not for more records of
  // `least_bytes` than the bytes left hold: a damaged size reserves
  // little and is found out by the reading.
  const auto left = static_cast<size_t>(payload.data() + payload.size() - in.position());
  // A list that claims 1,000,000 nodes with 6,400 bytes left reserves 6,400 / 64 = 100.
  reserve(out, std::min<size_t>(*size, left / least_bytes));
  for (uint32_t i = 0; i < *size; ++i) {
    if (!one(in, out)) return false;
  }
  return true;
}

}  // namespace

// Floating-point numbers give none, even whole ones. The unsigned case comes first because a value
// above the signed maximum would turn negative if read as int64_t.
std::optional<uint64_t> natural_number(const json& value) {
  if (!value.is_number_integer()) return std::nullopt;
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  const int64_t n = value.get<int64_t>();
  return n < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(n));
}

bool read_node_record(std::string_view bytes, RequestRecords& out) {
  Cursor in(bytes);
  // The position check refuses bytes that go on after the one record.
  return read_node(in, out) && !in.failed() && in.position() == bytes.data() + bytes.size();
}

bool read_edge_record(std::string_view bytes, RequestRecords& out) {
  Cursor in(bytes);
  return read_edge(in, out) && !in.failed() && in.position() == bytes.data() + bytes.size();
}

std::string read_request(std::string_view payload, RequestRecords& out, std::optional<std::string_view> facts_for) {
  Cursor in(payload);
  const std::optional<uint32_t> members = in.map_header();
  if (!members) {
    // Not a map: the payload is read through to tell a damaged one apart.
    if (!in.failed()) in.skip(0);
    // Empty when the value was well formed; is_map is then still false, which is how the caller
    // learns that it was no map.
    return in.error;
  }
  out.is_map = true;
  for (uint32_t i = 0; i < *members; ++i) {
    const std::optional<std::string_view> key = in.text();
    if (!key) {
      if (in.failed() || !in.skip(1) || !in.skip(1)) return in.error;
      continue;
    }
    bool ok = true;
    // Depends on the order of the keys: facts that come before "cmd" are kept, as the command is
    // not known yet. After a "cmd" of another name both lists fall to the last branch and are
    // skipped.
    const bool with_facts = !facts_for || !out.has_cmd || out.cmd == *facts_for;
    if (*key == "cmd") {
      out.has_cmd = true;
      const std::optional<std::string_view> cmd = in.text();
      // A "cmd" that is not a text still counts as given, with an empty name.
      ok = cmd ? true : in.skip(1);
      out.cmd = cmd ? std::string(*cmd) : std::string();
    } else if (*key == "nodes" && with_facts) {
      ok = read_list(in, out, read_node, [](RequestRecords& records, size_t size) {
        // A node has a few metadata entries: room for four each at first.
        records.nodes.reserve(records.nodes.size() + size);
        records.meta.reserve(records.meta.size() + size * size_t{4});
      }, payload, 64);
    } else if (*key == "edges" && with_facts) {
      ok = read_list(in, out, read_edge, [](RequestRecords& records, size_t size) {
        records.edges.reserve(records.edges.size() + size);
      }, payload, 16);
    } else if (*key == "state") {
      const std::optional<std::string_view> path = in.text();
      ok = path ? true : in.skip(1);
      out.state_path = path ? std::string(*path) : std::string();
    } else if (*key == "base") {
      json value;
      ok = in.to_json(value, 1);
      if (ok) out.base = std::move(value);
    } else if (*key == "buckets") {
      json value;
      ok = in.to_json(value, 1);
      const auto whole = [&value](const char* name) -> std::optional<uint64_t> {
        const auto hit = value.find(name);
        return hit == value.end() ? std::nullopt : natural_number(*hit);
      };
      if (ok && value.is_object()) {
        // A count outside 1 to 4096 leaves bucket_count at 0, which the resolver takes as a reply
        // without buckets: 5000 is ignored, not cut down to 4096.
        if (const std::optional<uint64_t> count = whole("count"); count && *count > 0 && *count <= 4096) {
          out.bucket_count = static_cast<uint32_t>(*count);
        }
        out.buckets_since = whole("since");
      }
    } else {
      ok = in.skip(1);
    }
    // An empty result means success, so a failure without a message from the cursor needs a text
    // of its own.
    if (!ok) return in.error.empty() ? std::string("unreadable request") : in.error;
  }
  if (in.failed()) return in.error;
  return {};
}

}  // namespace tessary::rust_resolve
