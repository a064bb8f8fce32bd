#include "languages/common/stream_request.h"

#include <cstring>
#include <memory>

#include "languages/common/resolver_reply.h"

namespace tessary::lang {
namespace {

using nlohmann::json;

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
      if (e.is_string()) out.list.push_back(e.get<std::string>());
    }
  } else if (v.is_object()) {
    out.kind = MetaValue::kMap;
    for (const auto& [k, e] : v.items()) out.members.emplace_back(k, e.is_string() ? e.get<std::string>() : "");
  }
  return out;
}

// The request's events. Depth 1 is the request map; the "nodes" array is
// depth 2, each node map depth 3, its metadata map depth 4 and a list in
// the metadata depth 5 (a map's members too). Every other top-level member is built as JSON
// through the library's own DOM builder.
class Reader : public nlohmann::json_sax<json> {
 public:
  explicit Reader(StreamRequest& out) : out_(out) {}

  bool is_map = false;
  bool has_cmd = false;
  std::string error;

  bool null() override { return other() ? dom_->null() : value(MetaValue{}); }
  bool boolean(bool b) override {
    if (other()) return dom_->boolean(b);
    MetaValue v;
    v.kind = MetaValue::kBool;
    v.flag = b;
    return value(std::move(v));
  }
  bool number_integer(number_integer_t n) override { return other() ? dom_->number_integer(n) : integer(n); }
  bool number_unsigned(number_unsigned_t n) override {
    return other() ? dom_->number_unsigned(n) : integer(static_cast<int64_t>(n));
  }
  bool number_float(number_float_t f, const string_t& s) override {
    return other() ? dom_->number_float(f, s) : value(MetaValue{});
  }
  bool string(string_t& s) override {
    if (other()) return dom_->string(s);
    MetaValue v;
    v.kind = MetaValue::kString;
    v.text = std::move(s);
    return value(std::move(v));
  }
  bool binary(binary_t& b) override { return other() ? dom_->binary(b) : value(MetaValue{}); }
  bool start_object(std::size_t n) override {
    if (other()) {
      ++depth_;
      return dom_->start_object(n);
    }
    ++depth_;
    if (depth_ == 1) is_map = true;
    if (depth_ == 2) begin_other();
    if (depth_ == 2) return dom_->start_object(n);
    if (depth_ == 3 && in_nodes_) out_.nodes.emplace_back();
    if (depth_ == 4 && in_nodes_ && key_ == "metadata") in_meta_ = true;
    if (depth_ == 5 && in_meta_) {
      list_ = MetaValue{};
      list_.kind = MetaValue::kMap;
      in_map_ = true;
    }
    return true;
  }
  bool key(string_t& k) override {
    if (other()) return dom_->key(k);
    if (depth_ == 1) top_key_ = k;
    if (depth_ == 3 || (depth_ == 4 && in_meta_)) key_ = std::move(k);
    if (depth_ == 5 && in_map_) list_.members.emplace_back(std::move(k), std::string());
    return true;
  }
  bool end_object() override {
    if (other()) {
      const bool ok = dom_->end_object();
      if (--depth_ == 1) end_other();
      return ok;
    }
    if (depth_ == 5 && in_map_) {
      in_map_ = false;
      out_.nodes.back().meta.emplace_back(key_, std::move(list_));
    }
    if (depth_ == 4) in_meta_ = false;
    --depth_;
    return true;
  }
  bool start_array(std::size_t n) override {
    if (other()) {
      ++depth_;
      return dom_->start_array(n);
    }
    ++depth_;
    if (depth_ == 2) {
      if (top_key_ == "nodes") {
        in_nodes_ = true;
        return true;
      }
      begin_other();
      return dom_->start_array(n);
    }
    if (depth_ == 5 && in_meta_) {
      list_ = MetaValue{};
      list_.kind = MetaValue::kList;
      in_list_ = true;
    }
    return true;
  }
  bool end_array() override {
    if (other()) {
      const bool ok = dom_->end_array();
      if (--depth_ == 1) end_other();
      return ok;
    }
    if (depth_ == 5 && in_list_) {
      in_list_ = false;
      out_.nodes.back().meta.emplace_back(key_, std::move(list_));
    }
    if (depth_ == 2) in_nodes_ = false;
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  // Inside a top-level member other than "nodes" that is a map or array.
  bool other() const { return dom_ != nullptr; }

  void begin_other() {
    other_value_ = json();
    dom_ = std::make_unique<nlohmann::detail::json_sax_dom_parser<json>>(other_value_, false);
  }
  void end_other() {
    dom_.reset();
    out_.fields[top_key_] = std::move(other_value_);
  }

  bool integer(int64_t n) {
    MetaValue v;
    v.kind = MetaValue::kInt;
    v.number = n;
    return value(std::move(v));
  }

  bool value(MetaValue v) {
    if (depth_ == 1) {
      if (top_key_ == "cmd") {
        has_cmd = true;
        out_.cmd = v.kind == MetaValue::kString ? v.text : std::string();
      } else {
        json& f = out_.fields[top_key_];
        switch (v.kind) {
          case MetaValue::kString: f = std::move(v.text); break;
          case MetaValue::kInt: f = v.number; break;
          case MetaValue::kBool: f = v.flag; break;
          default: f = nullptr; break;
        }
      }
    } else if (in_nodes_ && depth_ == 3 && !out_.nodes.empty()) {
      StreamNode& n = out_.nodes.back();
      if (key_ == "id") n.id = std::move(v.text);
      else if (key_ == "type") n.type = std::move(v.text);
      else if (key_ == "name") n.name = std::move(v.text);
      else if (key_ == "file") n.file = std::move(v.text);
      else if (key_ == "semanticId") n.semantic_id = std::move(v.text);
      else if (key_ == "line") n.line = v.number;
      else if (key_ == "column") n.column = v.number;
    } else if (in_meta_ && depth_ == 4 && !out_.nodes.empty()) {
      out_.nodes.back().meta.emplace_back(key_, std::move(v));
    } else if (in_list_ && depth_ == 5 && v.kind == MetaValue::kString) {
      list_.list.push_back(std::move(v.text));
    } else if (in_map_ && depth_ == 5 && v.kind == MetaValue::kString && !list_.members.empty()) {
      list_.members.back().second = std::move(v.text);
    }
    return true;
  }

  StreamRequest& out_;
  int depth_ = 0;
  std::string top_key_, key_;
  bool in_nodes_ = false, in_meta_ = false, in_list_ = false, in_map_ = false;
  MetaValue list_;
  json other_value_;
  std::unique_ptr<nlohmann::detail::json_sax_dom_parser<json>> dom_;
};


// MessagePack read as the library's SAX events, without its byte-by-byte
// string building (most of a request's decoding time). One value, and
// nothing after it; containers are walked with an explicit stack, so any
// nesting passes. Map keys must be strings. The error is set when the
// bytes are no MessagePack value; a handler that stops leaves it empty.
bool read_msgpack(std::string_view in, nlohmann::json_sax<json>& sax, std::string& error) {
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const unsigned char* const end = p + in.size();
  auto fail = [&](const char* what) {
    error = std::string(what) + " at byte " + std::to_string(p - reinterpret_cast<const unsigned char*>(in.data()));
    return false;
  };
  auto take = [&](size_t n, uint64_t& out) {
    if (static_cast<size_t>(end - p) < n) return false;
    out = 0;
    for (size_t i = 0; i < n; ++i) out = (out << 8) | p[i];
    p += n;
    return true;
  };
  struct Level {
    uint64_t left;
    bool map;
    bool want_key;
  };
  std::vector<Level> stack;
  std::string text;
  bool first = true;
  while (first || !stack.empty()) {
    first = false;
    if (!stack.empty()) {
      Level& top = stack.back();
      if (top.map && top.want_key) {
        if (top.left == 0) {
          stack.pop_back();
          if (!sax.end_object()) return false;
          continue;
        }
      } else if (!top.map && top.left == 0) {
        stack.pop_back();
        if (!sax.end_array()) return false;
        continue;
      }
    }
    if (p >= end) return fail("unexpected end of input");
    const unsigned char b = *p++;
    uint64_t n = 0;
    size_t width = 0;  // bytes of a length or number that follow
    enum { kStr, kBin, kExt, kArray, kMap, kUint, kInt, kFloat32, kFloat64, kDone } what = kDone;
    if (b <= 0x7f) {
      n = b;
      what = kUint;
    } else if (b >= 0xe0) {
      n = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(b)));
      what = kInt;
    } else if (b >= 0x80 && b <= 0x8f) {
      n = b & 0x0f;
      what = kMap;
    } else if (b >= 0x90 && b <= 0x9f) {
      n = b & 0x0f;
      what = kArray;
    } else if (b >= 0xa0 && b <= 0xbf) {
      n = b & 0x1f;
      what = kStr;
    } else {
      switch (b) {
        case 0xc0: if (!sax.null()) return false; break;
        case 0xc2: if (!sax.boolean(false)) return false; break;
        case 0xc3: if (!sax.boolean(true)) return false; break;
        case 0xc4: case 0xc5: case 0xc6: width = size_t{1} << (b - 0xc4); what = kBin; break;
        case 0xc7: case 0xc8: case 0xc9: width = size_t{1} << (b - 0xc7); what = kExt; break;
        case 0xca: what = kFloat32; break;
        case 0xcb: what = kFloat64; break;
        case 0xcc: case 0xcd: case 0xce: case 0xcf: width = size_t{1} << (b - 0xcc); what = kUint; break;
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: width = size_t{1} << (b - 0xd0); what = kInt; break;
        case 0xd4: case 0xd5: case 0xd6: case 0xd7: case 0xd8: n = uint64_t{1} << (b - 0xd4); what = kExt; break;
        case 0xd9: case 0xda: case 0xdb: width = size_t{1} << (b - 0xd9); what = kStr; break;
        case 0xdc: case 0xdd: width = b == 0xdc ? 2 : 4; what = kArray; break;
        case 0xde: case 0xdf: width = b == 0xde ? 2 : 4; what = kMap; break;
        default: --p; return fail("invalid byte");
      }
    }
    if (width && !take(width, n)) return fail("unexpected end of input");
    const bool is_key = !stack.empty() && stack.back().map && stack.back().want_key;
    if (is_key && what != kStr) return fail("a map key that is no string");
    switch (what) {
      case kUint:
        if (!sax.number_unsigned(n)) return false;
        break;
      case kInt: {
        int64_t v = static_cast<int64_t>(n);
        if (width && width < 8) {  // sign-extend the narrower widths
          const int shift = static_cast<int>(64 - 8 * width);
          v = static_cast<int64_t>(n << shift) >> shift;
        }
        if (!sax.number_integer(v)) return false;
        break;
      }
      case kFloat32: case kFloat64: {
        uint64_t bits = 0;
        if (!take(what == kFloat32 ? 4 : 8, bits)) return fail("unexpected end of input");
        double v = 0;
        if (what == kFloat32) {
          const auto narrow = static_cast<uint32_t>(bits);
          float f = 0;
          std::memcpy(&f, &narrow, sizeof f);
          v = f;
        } else {
          std::memcpy(&v, &bits, sizeof v);
        }
        if (!sax.number_float(v, "")) return false;
        break;
      }
      case kStr:
        if (static_cast<uint64_t>(end - p) < n) return fail("unexpected end of input");
        text.assign(reinterpret_cast<const char*>(p), n);
        p += n;
        if (!(is_key ? sax.key(text) : sax.string(text))) return false;
        break;
      case kBin: case kExt: {
        uint64_t subtype = 0;
        if (what == kExt && !take(1, subtype)) return fail("unexpected end of input");
        if (static_cast<uint64_t>(end - p) < n) return fail("unexpected end of input");
        nlohmann::json::binary_t bytes(std::vector<uint8_t>(p, p + n));
        if (what == kExt) bytes.set_subtype(static_cast<uint8_t>(subtype));
        p += n;
        if (!sax.binary(bytes)) return false;
        break;
      }
      case kArray: case kMap:
        // Every element takes at least one byte: a larger count is cut short.
        if (n > static_cast<uint64_t>(end - p)) return fail("unexpected end of input");
        break;
      case kDone:
        break;
    }
    if (!stack.empty()) {
      Level& top = stack.back();
      if (top.map && top.want_key) {
        top.want_key = false;
        continue;  // a key read: its value comes next
      }
      if (top.map) top.want_key = true;
      --top.left;
    }
    if (what == kArray) {
      if (!sax.start_array(n)) return false;
      stack.push_back({n, false, false});
    } else if (what == kMap) {
      if (!sax.start_object(n)) return false;
      stack.push_back({n, true, true});
    }
  }
  if (p != end) return fail("bytes after the value");
  return true;
}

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

const std::vector<std::pair<std::string, std::string>>* meta_map(const StreamNode& n, std::string_view key) {
  const MetaValue* v = n.find(key);
  return v && v->kind == MetaValue::kMap ? &v->members : nullptr;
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
    if (const auto m = n.find("metadata"); m != n.end() && m->is_object()) {
      for (const auto& [k, v] : m->items()) node.meta.emplace_back(k, meta_value(v));
    }
  }
  return out;
}

const json& StreamRequest::field(std::string_view key) const {
  static const json kNull;
  const auto it = fields.find(key);
  return it == fields.end() ? kNull : it->second;
}

std::string answer_stream_request(std::string_view payload,
                                  const std::function<json(const StreamRequest& request)>& commands_for) {
  // As with the JSON requests, the previous request's records go when the
  // next one comes, and the last one is left to the process's exit.
  static StreamRequest* last_request = nullptr;
  delete std::exchange(last_request, nullptr);
  auto request = std::make_unique<StreamRequest>();
  Reader reader(*request);
  bool parsed = false;
  try {
    parsed = read_msgpack(payload, reader, reader.error);
  } catch (const std::exception& e) {
    reader.error = e.what();
  }
  if (!parsed) return error_reply_text("invalid request: " + reader.error);
  if (!reader.is_map || !reader.has_cmd) return error_reply_text("invalid request: not a map with \"cmd\"");
  try {
    std::string reply = to_msgpack_text({{"status", "ok"}, {"commands", commands_for(*request)}});
    last_request = request.release();
    return reply;
  } catch (const std::exception& e) {
    return error_reply_text(std::string("invalid request: ") + e.what());
  }
}

}  // namespace tessary::lang
