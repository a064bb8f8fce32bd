/*
 * Turns source text into a compact JSON syntax tree and wraps it in a reply, for one request or
 * for a daemon's stream of them. A request passes from run_tree_sitter_parser through
 * tree_sitter_parse_reply, which checks it, to tree_sitter_json, which parses the source and hands
 * the root to TreeWriter. The writer appends straight to the output string and keeps its own stack
 * of half-written nodes in place of recursion. The tree has to outlive the writing, since the
 * nodes on that stack point into it.
 */
#include "languages/common/tree_sitter_parser.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include <nlohmann/json.hpp>

#include "languages/common/file_analysis.h"
#include "languages/common/frames.h"
#include "languages/common/request_json.h"
#include "languages/common/worker_main.h"
#include "tree_sitter_children.h"
#include "tree_sitter_grammars.h"

namespace tessary::lang {
namespace {

// `text` cut to at most `limit` bytes without splitting a UTF-8 character.
std::string_view cut_text(std::string_view text, size_t limit) {
  if (text.size() <= limit) return text;
  // text[end] is in range because the text is longer than the limit. With limit 1024 and a
  // three-byte character starting at 1023, byte 1024 is a continuation byte, so end steps back to
  // 1023 and the whole character is left out.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

bool is_comment(std::string_view type) { return type.find("comment") != std::string_view::npos; }

bool is_dropped_token(std::string_view type) {
  return type == "(" || type == ")" || type == "{" || type == "}" || type == "[" || type == "]" || type == "," ||
         type == ";" || type == "\n" || type.empty();
}

struct Child {
  TSNode node;
  TSFieldId field;
};

// A node whose "c" list is still open. Only nodes with at least one child to write are pushed;
// `next` is the index of the child to open next.
struct Frame {
  std::vector<Child> children;  // named children still to write
  size_t next = 0;
};

void collect(void* context, const TSChildEntry* entry) {
  static_cast<std::vector<Child>*>(context)->push_back(Child{entry->node, entry->field});
}

class TreeWriter {
 public:
  TreeWriter(const TSLanguage* language, std::string_view source, std::string& out)
      : language_(language), source_(source), out_(out) {}

  void write(TSNode root) {
    open_node(root, 0);
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      if (top.next == top.children.size()) {
        if (!top.children.empty()) out_.push_back(']');
        out_.push_back('}');
        stack_.pop_back();
        continue;
      }
      // The child is copied and `next` advanced before open_node, which may push onto stack_ and
      // reallocate it, leaving `top` dangling.
      const Child child = top.children[top.next];
      if (top.next++ > 0) out_.push_back(',');
      open_node(child.node, child.field);
    }
  }

 private:
  // Writes the node's own members and leaves its children on the stack.
  void open_node(TSNode node, TSFieldId field) {
    std::vector<Child> all;
    ts_node_visit_children(node, true, collect, &all);
    Frame frame;
    std::vector<std::string_view> tokens;
    for (const Child& c : all) {
      std::string_view type = ts_node_type(c.node);
      if (ts_node_is_named(c.node)) {
        // Both tests are needed: extras that are not comments stay in the tree, and so does a
        // comment type that the grammar places as a regular child.
        if (ts_node_is_extra(c.node) && is_comment(type)) continue;
        frame.children.push_back(c);
      } else if (!is_dropped_token(type)) {
        tokens.push_back(type);
      }
    }
    out_ += "{\"t\":";
    append_json_string(out_, ts_node_type(node));
    const TSPoint from = ts_node_start_point(node);
    const TSPoint to = ts_node_end_point(node);
    out_ += ",\"s\":[";
    out_ += std::to_string(from.row + 1);
    out_.push_back(',');
    out_ += std::to_string(from.column);
    out_.push_back(',');
    out_ += std::to_string(to.row + 1);
    out_.push_back(',');
    out_ += std::to_string(to.column);
    out_.push_back(']');
    if (field != 0) {
      if (const char* name = ts_language_field_name_for_id(language_, field)) {
        out_ += ",\"f\":";
        append_json_string(out_, name);
      }
    }
    if (ts_node_is_missing(node)) out_ += ",\"m\":1";
    // Comments are already filtered out here, so a node whose only named children are comments
    // counts as a leaf and gets its text.
    if (frame.children.empty()) {
      const uint32_t begin = ts_node_start_byte(node);
      const uint32_t end = ts_node_end_byte(node);
      if (end > begin && end <= source_.size()) {
        out_ += ",\"x\":";
        append_json_string(out_, cut_text(source_.substr(begin, end - begin), kMaxLeafTextBytes));
      }
    }
    if (!tokens.empty()) {
      out_ += ",\"k\":[";
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) out_.push_back(',');
        append_json_string(out_, tokens[i]);
      }
      out_.push_back(']');
    }
    // A leaf is closed at once; any other node stays open until write() has gone through its
    // children and adds the closing brackets.
    if (frame.children.empty()) {
      out_.push_back('}');
      return;
    }
    out_ += ",\"c\":[";
    stack_.push_back(std::move(frame));
  }

  const TSLanguage* language_;
  std::string_view source_;
  std::string& out_;
  std::vector<Frame> stack_;
};

// The replace handler keeps dump from throwing when the message, such as an exception's text,
// holds invalid UTF-8.
std::string error_text_reply(std::string_view message) {
  return nlohmann::json{{"status", "error"}, {"error", std::string(message)}}.dump(
      -1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string tree_sitter_json(const TSLanguage* language, std::string_view source) {
  tree_sitter::ParserPtr parser(ts_parser_new());
  ts_parser_set_language(parser.get(), language);
  tree_sitter::TreePtr tree(
      ts_parser_parse_string(parser.get(), nullptr, source.data(), static_cast<uint32_t>(source.size())));
  std::string out;
  out.reserve(source.size() * 8 + 64);
  // "null" keeps the enclosing reply valid JSON when the parser yields no tree.
  if (!tree) return "null";
  TreeWriter(language, source, out).write(ts_tree_root_node(tree.get()));
  return out;
}

std::string tree_sitter_parse_reply(const TSLanguage* language, std::string_view request) {
  const nlohmann::json parsed = parse_request_json(request);
  if (!parsed.is_object()) return error_text_reply("the request is not a JSON object");
  auto source = parsed.find("source");
  if (source == parsed.end() || !source->is_string()) return error_text_reply("the request has no \"source\" text");
  const std::string& text = source->get_ref<const std::string&>();
  // Keeps the length within the uint32_t that tree_sitter_json casts it to; the limit is
  // 2147483647 bytes.
  if (text.size() > UINT32_MAX / 2) return error_text_reply("the source is too large to parse");
  std::string reply = "{\"status\":\"ok\",\"ast\":";
  reply += tree_sitter_json(language, text);
  reply.push_back('}');
  return reply;
}

int run_tree_sitter_parser(int argc, char** argv, const TSLanguage* language) {
  auto handler = [language](std::string_view request) { return tree_sitter_parse_reply(language, request); };
  auto on_exception = [](std::string_view what) { return error_text_reply(std::string("parse failed: ") + std::string(what)); };
  bool daemon = false;
  for (int i = 1; i < argc; ++i) daemon = daemon || std::strcmp(argv[i], "--daemon") == 0;
  if (daemon) return run_daemon(STDIN_FILENO, STDOUT_FILENO, handler, on_exception);
  std::string request;
  if (!read_all(STDIN_FILENO, request)) {
    std::fputs("failed to read the request from standard input\n", stderr);
    return 1;
  }
  std::string reply;
  try {
    reply = handler(request);
  } catch (const std::exception& e) {
    reply = on_exception(e.what());
  }
  // An error reply still exits with 0, as the caller reads the failure from its "status"; 1 means
  // that reading the input or writing the reply failed.
  return write_all(STDOUT_FILENO, reply) ? 0 : 1;
}

}  // namespace tessary::lang
