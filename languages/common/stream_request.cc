#include "languages/common/stream_request.h"

#include <algorithm>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "common/in_parts.h"
#include "languages/common/msgpack_cursor.h"
#include "languages/common/resolver_reply.h"

namespace tessary::lang {
namespace {

// The stamps the graph puts in every record's metadata (the run that wrote
// it and its producer): no resolver reads them, and they are a third of a
// node's members.
bool run_stamp(std::string_view key) { return key == "_generation" || key == "_source"; }


using nlohmann::json;

MetaMembers members_of(const json& map, std::vector<MetaMembers>* lists = nullptr) {
  MetaMembers out;
  for (const auto& [k, e] : map.items()) {
    out.emplace_back(k, e.is_string() ? e.get<std::string>() : "");
    if (!lists || !e.is_array()) continue;
    MetaMembers texts;
    for (const json& t : e) {
      if (t.is_string()) texts.emplace_back(k, t.get<std::string>());
    }
    if (!texts.empty()) lists->push_back(std::move(texts));
  }
  return out;
}

MetaValue meta_value(const json& v) {
  MetaValue out;
  if (v.is_string()) {
    out.kind = MetaValue::kString;
    out.text = v.get<std::string>();
  } else if (v.is_boolean()) {
    out.kind = MetaValue::kBool;
    out.flag = v.get<bool>();
  } else if (v.is_number_integer()) {
    out.kind = MetaValue::kInt;
    out.number = v.get<int64_t>();
  } else if (v.is_array()) {
    out.kind = MetaValue::kList;
    for (const json& e : v) {
      if (e.is_string()) {
        out.list.push_back(e.get<std::string>());
      } else if (e.is_number_integer()) {
        out.numbers.push_back(e.get<int64_t>());
      } else if (e.is_object()) {
        out.records.push_back(members_of(e));
      }
    }
  } else if (v.is_object()) {
    out.kind = MetaValue::kMap;
    out.members = members_of(v, &out.records);
  }
  return out;
}

// Where the `count` MessagePack values from `at` end, or null when the
// bytes end first or hold a byte no value starts with. Only the lengths and
// counts are read (no text is looked at, nothing is checked further): it
// finds where the pieces of a nodes array start, each piece then read in
// full by the reader.
const char* end_of_values(const char* at, const char* end, uint64_t count) {
  const auto be = [&](int width) -> std::optional<uint64_t> {
    if (end - at < width) return std::nullopt;
    uint64_t v = 0;
    for (int k = 0; k < width; ++k) v = (v << 8) | static_cast<uint8_t>(at[k]);
    at += width;
    return v;
  };
  while (count > 0) {
    if (at >= end) return nullptr;
    const uint8_t b = static_cast<uint8_t>(*at++);
    --count;
    uint64_t jump = 0;
    if (b <= 0x7f || b >= 0xe0 || b == 0xc0 || b == 0xc2 || b == 0xc3) continue;
    if ((b & 0xf0) == 0x80) {
      count += 2u * (b & 0x0fu);
      continue;
    }
    if ((b & 0xf0) == 0x90) {
      count += b & 0x0fu;
      continue;
    }
    if ((b & 0xe0) == 0xa0) {
      jump = b & 0x1fu;
    } else {
      std::optional<uint64_t> n;
      switch (b) {
        case 0xcc: case 0xd0: jump = 1; break;
        case 0xcd: case 0xd1: jump = 2; break;
        case 0xce: case 0xd2: case 0xca: jump = 4; break;
        case 0xcf: case 0xd3: case 0xcb: jump = 8; break;
        case 0xd4: jump = 2; break;
        case 0xd5: jump = 3; break;
        case 0xd6: jump = 5; break;
        case 0xd7: jump = 9; break;
        case 0xd8: jump = 17; break;
        case 0xd9: case 0xc4: n = be(1); break;
        case 0xda: case 0xc5: n = be(2); break;
        case 0xdb: case 0xc6: n = be(4); break;
        case 0xc7: n = be(1); if (n) ++*n; break;
        case 0xc8: n = be(2); if (n) ++*n; break;
        case 0xc9: n = be(4); if (n) ++*n; break;
        case 0xdc: case 0xdd: case 0xde: case 0xdf: {
          const std::optional<uint64_t> entries = be(b == 0xdc || b == 0xde ? 2 : 4);
          if (!entries) return nullptr;
          count += b >= 0xde ? 2 * *entries : *entries;
          continue;
        }
        default: return nullptr;
      }
      if (n) {
        jump = *n;
      } else if (jump == 0) {
        return nullptr;
      }
    }
    if (static_cast<uint64_t>(end - at) < jump) return nullptr;
    at += jump;
  }
  return at;
}

// The request read straight into its records with the common pull reader.
// Map keys are compared as views into the bytes; only the texts the records
// keep are copied. Whatever the records do not hold is passed over (and
// still checked), and every other top-level member is built as JSON.
class RequestReader {
 public:
  RequestReader(std::string_view payload, StreamRequest& out, const MetaKeys* keep)
      : in_(payload), out_(out), keep_(keep) {}

  std::string read() {
    if (const std::optional<uint32_t> members = in_.map_header()) {
      out_.is_map = true;
      for (uint32_t i = 0; i < *members && !in_.failed(); ++i) member();
    } else if (!in_.failed()) {
      in_.skip(0);
    }
    if (!in_.failed() && !in_.at_end()) in_.fail("bytes after the request");
    return in_.error;
  }

 private:
  // A map key, which must be a text.
  std::optional<std::string_view> key() {
    std::optional<std::string_view> k = in_.text();
    if (!k && !in_.failed()) in_.fail("a map key that is not a text");
    return k;
  }

  void member() {
    const std::optional<std::string_view> k = key();
    if (!k) return;
    if (*k == "cmd") {
      out_.has_cmd = true;
      if (const std::optional<std::string_view> cmd = in_.text()) {
        out_.cmd = std::string(*cmd);
      } else {
        out_.cmd.clear();
        in_.skip(1);
      }
      return;
    }
    if (*k == "nodes" || *k == "edges") {
      if (const std::optional<uint32_t> size = in_.array_header()) {
        const bool nodes = *k == "nodes";
        if (nodes && read_nodes_in_pieces(*size)) return;
        for (uint32_t i = 0; i < *size && !in_.failed(); ++i) nodes ? node() : edge();
        return;
      }
      if (in_.failed()) return;
    }
    json& field = out_.fields[std::string(*k)];
    field = json();
    in_.to_json(field, 1);
  }

  // A whole project's nodes are read in pieces on several threads (the
  // read is most of a resolver's own time before it can start): a pass over
  // the nodes finds where each piece starts, each piece is read by the code
  // that reads the whole array, and the pieces' records go into the request
  // in their order. A piece is taken only when it read exactly its bytes;
  // otherwise nothing is taken and the caller reads the array as one, so a
  // faulty request fails with the same text. False: not read here.
  bool read_nodes_in_pieces(uint32_t count) {
    const size_t readers = std::min<size_t>(std::thread::hardware_concurrency(), kMaxPieces);
    const size_t pieces = std::min<size_t>(readers, count / kNodesPerPiece);
    if (pieces < 2) return false;
    const std::string_view rest = in_.rest();
    const char* const end = rest.data() + rest.size();
    const size_t per = (count + pieces - 1) / pieces;
    std::vector<std::string_view> bytes;
    const char* from = rest.data();
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = static_cast<uint32_t>(std::min<size_t>(per, count - done));
      const char* to = end_of_values(from, end, n);
      if (to == nullptr) return false;
      bytes.emplace_back(from, static_cast<size_t>(to - from));
      from = to;
      done += n;
    }
    std::vector<StreamRequest> parts(bytes.size());
    std::vector<char> complete(bytes.size(), 0);
    const auto read_piece = [&](size_t p) {
      RequestReader reader(bytes[p], parts[p], keep_);
      const uint32_t n = static_cast<uint32_t>(p + 1 < bytes.size() ? per : count - per * p);
      complete[p] = reader.nodes_only(n) ? 1 : 0;
    };
    common::in_parts(bytes.size(), bytes.size(), [&](size_t p, size_t, size_t) { read_piece(p); });
    if (std::find(complete.begin(), complete.end(), 0) != complete.end()) return false;
    out_.nodes.reserve(out_.nodes.size() + count);
    for (StreamRequest& part : parts) {
      std::move(part.nodes.begin(), part.nodes.end(), std::back_inserter(out_.nodes));
    }
    in_.pass(static_cast<size_t>(from - rest.data()));
    return true;
  }

  // `count` nodes and nothing after them.
  bool nodes_only(uint32_t count) {
    for (uint32_t i = 0; i < count && !in_.failed(); ++i) node();
    return !in_.failed() && in_.at_end();
  }

  static constexpr size_t kNodesPerPiece = 2048;
  static constexpr size_t kMaxPieces = 8;

  void node() {
    const std::optional<uint32_t> fields = in_.map_header();
    if (!fields) {
      if (!in_.failed()) in_.skip(2);
      return;
    }
    StreamNode& n = out_.nodes.emplace_back();
    for (uint32_t i = 0; i < *fields && !in_.failed(); ++i) {
      const std::optional<std::string_view> k = key();
      if (!k) return;
      if (*k == "metadata") {
        metadata(n);
        continue;
      }
      std::string* text = *k == "id"           ? &n.id
                          : *k == "type"       ? &n.type
                          : *k == "name"       ? &n.name
                          : *k == "file"       ? &n.file
                          : *k == "semanticId" ? &n.semantic_id
                                               : nullptr;
      if (text) {
        if (const std::optional<std::string_view> t = in_.text()) {
          text->assign(t->data(), t->size());
          continue;
        }
      } else if (*k == "line" || *k == "column") {
        if (const std::optional<int64_t> v = in_.integer()) {
          (*k == "line" ? n.line : n.column) = *v;
          continue;
        }
      } else if (*k == "exported") {
        if (const std::optional<bool> v = in_.boolean()) {
          n.exported = *v;
          continue;
        }
      }
      if (!in_.failed()) in_.skip(3);
    }
  }

  void metadata(StreamNode& n) {
    const std::optional<uint32_t> entries = in_.map_header();
    if (!entries) {
      if (!in_.failed()) in_.skip(3);
      return;
    }
    // With a key set the members are gathered first, so that the node's
    // list takes only the room of those it keeps.
    std::vector<std::pair<std::string, MetaValue>>& into = keep_ ? kept_ : n.meta;
    if (keep_) kept_.clear();
    into.reserve(into.size() + std::min<uint32_t>(*entries, 64));
    for (uint32_t i = 0; i < *entries && !in_.failed(); ++i) {
      const std::optional<std::string_view> k = key();
      if (!k) return;
      if (run_stamp(*k) || (keep_ && !keep_->contains(*k))) {
        in_.skip(3);
        continue;
      }
      auto& [name, value] = into.emplace_back(std::string(*k), MetaValue{});
      meta_value(value);
    }
    if (keep_ && !kept_.empty()) {
      n.meta.reserve(n.meta.size() + kept_.size());
      std::move(kept_.begin(), kept_.end(), std::back_inserter(n.meta));
    }
  }

  // A metadata value: a text, an integer, a flag, a list or a map (of
  // their own members, only texts, integers and maps of texts are kept).
  void meta_value(MetaValue& v) {
    if (const std::optional<std::string_view> t = in_.text()) {
      v.kind = MetaValue::kString;
      v.text.assign(t->data(), t->size());
    } else if (const std::optional<bool> flag = in_.boolean()) {
      v.kind = MetaValue::kBool;
      v.flag = *flag;
    } else if (const std::optional<int64_t> number = in_.integer()) {
      v.kind = MetaValue::kInt;
      v.number = *number;
    } else if (const std::optional<uint32_t> size = in_.array_header()) {
      v.kind = MetaValue::kList;
      for (uint32_t i = 0; i < *size && !in_.failed(); ++i) {
        if (const std::optional<std::string_view> t = in_.text()) {
          v.list.emplace_back(*t);
        } else if (const std::optional<int64_t> number = in_.integer()) {
          v.numbers.push_back(*number);
        } else if (in_.failed()) {
          return;
        } else if (const std::optional<uint32_t> members = in_.map_header()) {
          map_members(*members, v.records.emplace_back(), 6);
        } else if (!in_.failed()) {
          in_.skip(5);
        }
      }
    } else if (const std::optional<uint32_t> members = in_.map_header()) {
      v.kind = MetaValue::kMap;
      map_members(members.value(), v.members, 5, &v.records);
    } else if (!in_.failed()) {
      in_.skip(4);  // null, floats and what else the records do not hold
    }
  }

  // The `count` members of a map: each text value, or "" for another value;
  // with `lists`, the texts of each list value as a record there.
  void map_members(uint32_t count, MetaMembers& out, int depth, std::vector<MetaMembers>* lists = nullptr) {
    for (uint32_t i = 0; i < count && !in_.failed(); ++i) {
      const std::optional<std::string_view> k = key();
      if (!k) return;
      auto& [name, text] = out.emplace_back(std::string(*k), std::string());
      if (const std::optional<std::string_view> t = in_.text()) {
        text.assign(t->data(), t->size());
      } else if (in_.failed()) {
        return;
      } else if (const std::optional<uint32_t> size = lists ? in_.array_header() : std::nullopt) {
        MetaMembers texts;
        for (uint32_t j = 0; j < *size && !in_.failed(); ++j) {
          if (const std::optional<std::string_view> e = in_.text()) {
            texts.emplace_back(name, std::string(*e));
          } else if (!in_.failed()) {
            in_.skip(depth + 1);
          }
        }
        if (!texts.empty()) lists->push_back(std::move(texts));
      } else if (!in_.failed()) {
        in_.skip(depth);
      }
    }
  }

  void edge() {
    const std::optional<uint32_t> fields = in_.map_header();
    if (!fields) {
      if (!in_.failed()) in_.skip(2);
      return;
    }
    StreamEdge& e = out_.edges.emplace_back();
    for (uint32_t i = 0; i < *fields && !in_.failed(); ++i) {
      const std::optional<std::string_view> k = key();
      if (!k) return;
      std::string* text = *k == "src" ? &e.src : *k == "dst" ? &e.dst : *k == "type" ? &e.type : nullptr;
      const std::optional<std::string_view> t = in_.text();
      if (t && text) text->assign(t->data(), t->size());
      if (!t && !in_.failed()) in_.skip(3);
    }
  }

  MsgpackCursor in_;
  StreamRequest& out_;
  const MetaKeys* keep_;
  std::vector<std::pair<std::string, MetaValue>> kept_;  // one node's kept members
};

}  // namespace

const std::string& text(const StreamNode& n, std::string_view key) {
  static const std::string kEmpty;
  if (key == "id") return n.id;
  if (key == "type") return n.type;
  if (key == "name") return n.name;
  if (key == "file") return n.file;
  if (key == "semanticId") return n.semantic_id;
  return kEmpty;
}

std::string meta_text(const StreamNode& n, std::string_view key) {
  const MetaValue* v = n.find(key);
  return v && v->kind == MetaValue::kString ? v->text : std::string();
}

bool meta_flag(const StreamNode& n, std::string_view key) {
  const MetaValue* v = n.find(key);
  return v && v->kind == MetaValue::kBool && v->flag;
}

int64_t meta_int(const StreamNode& n, std::string_view key, int64_t absent) {
  const MetaValue* v = n.find(key);
  return v && v->kind == MetaValue::kInt ? v->number : absent;
}

std::vector<std::string> meta_list(const StreamNode& n, std::string_view key) {
  const MetaValue* v = n.find(key);
  return v && v->kind == MetaValue::kList ? v->list : std::vector<std::string>();
}

const MetaMembers* meta_map(const StreamNode& n, std::string_view key) {
  const MetaValue* v = n.find(key);
  return v && v->kind == MetaValue::kMap ? &v->members : nullptr;
}

const std::vector<int64_t>* meta_numbers(const StreamNode& n, std::string_view key) {
  const MetaValue* v = n.find(key);
  return v && v->kind == MetaValue::kList ? &v->numbers : nullptr;
}

const std::vector<MetaMembers>* meta_records(const StreamNode& n, std::string_view key) {
  const MetaValue* v = n.find(key);
  return v && v->kind == MetaValue::kList ? &v->records : nullptr;
}

const MetaMembers* meta_map_list(const StreamNode& n, std::string_view key, std::string_view member) {
  const MetaValue* v = n.find(key);
  if (!v || v->kind != MetaValue::kMap) return nullptr;
  for (const MetaMembers& record : v->records) {
    if (!record.empty() && record.front().first == member) return &record;
  }
  return nullptr;
}

std::vector<StreamNode> stream_nodes_of(const json& nodes) {
  std::vector<StreamNode> out;
  if (!nodes.is_array()) return out;
  for (const json& n : nodes) {
    if (!n.is_object()) continue;
    StreamNode& node = out.emplace_back();
    auto str = [&](const char* key) {
      const auto it = n.find(key);
      return it != n.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto num = [&](const char* key) {
      const auto it = n.find(key);
      return it != n.end() && it->is_number_integer() ? it->get<int64_t>() : int64_t{0};
    };
    node.id = str("id");
    node.type = str("type");
    node.name = str("name");
    node.file = str("file");
    node.semantic_id = str("semanticId");
    node.line = num("line");
    node.column = num("column");
    if (const auto e = n.find("exported"); e != n.end() && e->is_boolean()) node.exported = e->get<bool>();
    if (const auto m = n.find("metadata"); m != n.end() && m->is_object()) {
      for (const auto& [k, v] : m->items()) {
        if (!run_stamp(k)) node.meta.emplace_back(k, meta_value(v));
      }
    }
  }
  return out;
}

const json& StreamRequest::field(std::string_view key) const {
  static const json kNull;
  const auto it = fields.find(key);
  return it == fields.end() ? kNull : it->second;
}

std::string read_stream_request(std::string_view payload, StreamRequest& out, const MetaKeys* keep) {
  try {
    return RequestReader(payload, out, keep).read();
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::string answer_stream_request(std::string_view payload,
                                  const std::function<json(const StreamRequest& request)>& commands_for,
                                  const MetaKeys* keep) {
  // As with the JSON requests, the previous request's records go when the
  // next one comes, and the last one is left to the process's exit.
  static StreamRequest* last_request = nullptr;
  delete std::exchange(last_request, nullptr);
  auto request = std::make_unique<StreamRequest>();
  if (const std::string error = read_stream_request(payload, *request, keep); !error.empty()) {
    return error_reply_text("invalid request: " + error);
  }
  if (!request->is_map || !request->has_cmd) return error_reply_text("invalid request: not a map with \"cmd\"");
  try {
    std::string reply = to_msgpack_text({{"status", "ok"}, {"commands", commands_for(*request)}});
    last_request = request.release();
    return reply;
  } catch (const std::exception& e) {
    return error_reply_text(std::string("invalid request: ") + e.what());
  }
}

}  // namespace tessary::lang
