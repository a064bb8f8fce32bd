#include "request_records.h"

#include <cstring>
#include <exception>

namespace tessary::rust_resolve {

std::string_view StringPool::keep(std::string_view text) {
  if (text.empty()) return {};
  if (capacity_ - used_ < text.size()) {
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

std::string_view StringPool::intern(std::string_view text) {
  if (text.empty()) return {};
  if (const auto hit = interned_.find(text); hit != interned_.end()) return *hit;
  const std::string_view kept = keep(text);
  interned_.insert(kept);
  return kept;
}

namespace {

using nlohmann::json;

// Depths of the request's containers: 1 the request map, 2 the "nodes" or
// "edges" array, 3 one node or edge, 4 a node's metadata map, 5 and deeper
// a metadata value that is a list or map.
class Reader : public nlohmann::json_sax<json> {
 public:
  explicit Reader(RequestRecords& out) : out_(out) {}

  std::string error;

  bool null() override { return scalar(MetaValue{}); }
  bool boolean(bool b) override {
    MetaValue v;
    v.kind = MetaValue::kBool;
    v.flag = b;
    return scalar(v, json(b));
  }
  bool number_integer(number_integer_t n) override { return integer(n, json(n)); }
  bool number_unsigned(number_unsigned_t n) override { return integer(static_cast<int64_t>(n), json(n)); }
  bool number_float(number_float_t f, const string_t&) override { return scalar(MetaValue{}, json(f)); }
  bool binary(binary_t&) override { return scalar(MetaValue{}); }
  bool string(string_t& s) override {
    if (building()) return add_built(json(std::move(s)));
    MetaValue v;
    v.kind = MetaValue::kString;
    text_ = std::move(s);
    v.text = text_;
    return scalar(v);
  }

  bool key(string_t& k) override {
    if (building()) {
      built_key_ = std::move(k);
      return true;
    }
    if (depth_ == 1) top_key_ = std::move(k);
    if (depth_ == 3) node_key_ = std::move(k);
    if (depth_ == 4) meta_key_ = std::move(k);
    return true;
  }

  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error = e.what();
    return false;
  }

 private:
  enum class Section { kNone, kNodes, kEdges };

  bool in_node() const { return section_ == Section::kNodes && depth_ >= 3; }
  bool in_meta() const { return in_node() && depth_ >= 4 && meta_open_; }
  bool building() const { return !stack_.empty(); }

  bool open(json empty) {
    ++depth_;
    if (building()) return add_built(std::move(empty), true);
    if (depth_ == 1) {
      out_.is_map = empty.is_object();
      return true;
    }
    if (depth_ == 2) {
      section_ = !empty.is_array()          ? Section::kNone
                 : top_key_ == "nodes"      ? Section::kNodes
                 : top_key_ == "edges"      ? Section::kEdges
                                            : Section::kNone;
      return true;
    }
    if (depth_ == 3 && section_ == Section::kNodes && empty.is_object()) {
      node_ = NodeRecord{};
      node_.meta_begin = static_cast<uint32_t>(out_.meta.size());
      node_open_ = true;
      return true;
    }
    if (depth_ == 3 && section_ == Section::kEdges && empty.is_object()) {
      edge_ = EdgeRecord{};
      edge_open_ = true;
      return true;
    }
    if (depth_ == 4 && node_open_ && node_key_ == "metadata" && empty.is_object()) {
      meta_open_ = true;
      return true;
    }
    if (depth_ == 5 && meta_open_) {
      // A list or map value of the metadata: built as a small JSON value.
      out_.lists.push_back(std::move(empty));
      stack_.push_back(&out_.lists.back());
      return true;
    }
    return true;
  }

  bool close() {
    if (building()) {
      stack_.pop_back();
      if (stack_.empty()) {
        MetaValue v;
        v.kind = MetaValue::kJson;
        v.json = &out_.lists.back();
        out_.meta.push_back({out_.pool.intern(meta_key_), v});
      }
    } else if (depth_ == 4 && meta_open_) {
      meta_open_ = false;
    } else if (depth_ == 3 && node_open_) {
      node_open_ = false;
      node_.meta_count = static_cast<uint32_t>(out_.meta.size() - node_.meta_begin);
      out_.nodes.push_back(node_);
    } else if (depth_ == 3 && edge_open_) {
      edge_open_ = false;
      out_.edges.push_back(edge_);
    } else if (depth_ == 2) {
      section_ = Section::kNone;
    }
    --depth_;
    return true;
  }

  bool add_built(json value, bool container = false) {
    json& top = *stack_.back();
    json* placed = nullptr;
    if (top.is_object()) {
      placed = &(top[built_key_] = std::move(value));
    } else {
      top.push_back(std::move(value));
      placed = &top.back();
    }
    if (container) stack_.push_back(placed);
    return true;
  }

  bool integer(int64_t n, json as_json) {
    MetaValue v;
    v.kind = MetaValue::kInt;
    v.number = n;
    return scalar(v, std::move(as_json));
  }

  bool scalar(MetaValue v, json as_json = nullptr) {
    if (building()) return add_built(v.kind == MetaValue::kString ? json(std::string(v.text)) : std::move(as_json));
    if (depth_ == 1 && top_key_ == "cmd") {
      out_.has_cmd = true;
      out_.cmd = v.kind == MetaValue::kString ? std::string(v.text) : std::string();
    } else if (depth_ == 3 && node_open_) {
      node_field(v);
    } else if (depth_ == 4 && meta_open_) {
      if (v.kind == MetaValue::kString) v.text = out_.pool.intern(v.text);
      out_.meta.push_back({out_.pool.intern(meta_key_), v});
    } else if (depth_ == 3 && edge_open_ && v.kind == MetaValue::kString) {
      if (node_key_ == "src") edge_.src = out_.pool.keep(v.text);
      else if (node_key_ == "dst") edge_.dst = out_.pool.keep(v.text);
      else if (node_key_ == "type") edge_.type = out_.pool.intern(v.text);
    }
    return true;
  }

  void node_field(const MetaValue& v) {
    const std::string& key = node_key_;
    if (v.kind == MetaValue::kString) {
      if (key == "id") {
        // Most requests carry the semantic id as the id: kept once.
        node_.id = node_.semantic_id == v.text ? node_.semantic_id : out_.pool.keep(v.text);
      } else if (key == "semanticId") {
        node_.semantic_id = node_.id == v.text ? node_.id : out_.pool.keep(v.text);
      } else if (key == "type") {
        node_.type = out_.pool.intern(v.text);
      } else if (key == "name") {
        node_.name = out_.pool.intern(v.text);
      } else if (key == "file") {
        node_.file = out_.pool.intern(v.text);
      }
    } else if (v.kind == MetaValue::kInt) {
      if (key == "line") node_.line = v.number;
      if (key == "column") node_.column = v.number;
    } else if (v.kind == MetaValue::kBool && key == "exported") {
      node_.exported = v.flag;
    }
  }

  RequestRecords& out_;
  int depth_ = 0;
  Section section_ = Section::kNone;
  std::string top_key_, node_key_, meta_key_, built_key_, text_;
  bool node_open_ = false, edge_open_ = false, meta_open_ = false;
  NodeRecord node_;
  EdgeRecord edge_;
  std::vector<json*> stack_;
};

}  // namespace

std::string read_request(std::string_view payload, RequestRecords& out) {
  Reader reader(out);
  try {
    if (!json::sax_parse(payload.begin(), payload.end(), &reader, json::input_format_t::msgpack)) {
      return reader.error.empty() ? std::string("unreadable request") : reader.error;
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return {};
}

}  // namespace tessary::rust_resolve
