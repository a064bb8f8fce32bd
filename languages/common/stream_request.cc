#include "languages/common/stream_request.h"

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
    parsed = json::sax_parse(payload.begin(), payload.end(), &reader, json::input_format_t::msgpack);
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
