/*
 * Parses YAML text into a tree of shared nodes by pulling libyaml events one at a time.
 * parse_yaml_document handles the stream and document events itself and gives the event that
 * starts the root to TreeBuilder, which recurses through node_from and read_until_end for nested
 * collections. EventReader owns the parser state that both draw from, so each event is consumed
 * exactly once and in document order. TreeBuilder also holds the anchors and the nesting depth for
 * the whole parse.
 */
#include "config/yaml_document.h"

#include <yaml.h>

#include <map>

#include <fmt/format.h>

namespace tessary::config {

bool YamlNode::is_null() const {
  if (kind != Kind::kScalar || !plain) return false;
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}

namespace {

// Nesting deeper than this is refused rather than risking the stack on a
// hostile or broken file; no configuration comes anywhere near it.
constexpr size_t kMaxDepth = 128;

constexpr const char* kMultiDocument =
    "deserializing from YAML containing more than one document is not supported";

// Owns a libyaml parser for the duration of one parse.
class EventReader {
 public:
  // libyaml keeps a pointer to the input and does not copy it, so the text must outlive this
  // reader.
  explicit EventReader(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~EventReader() { yaml_parser_delete(&parser_); }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  // Reads the next event into `event` (which the caller must delete).
  common::Result<void, std::string> next(yaml_event_t& event) {
    if (yaml_parser_parse(&parser_, &event)) return {};
    // libyaml marks count from 0, hence the + 1 below. The context, when there is one, goes before
    // the problem, as in "while parsing a block mapping, did not find expected key".
    const yaml_mark_t& mark = parser_.problem_mark;
    std::string problem = parser_.problem ? parser_.problem : "unknown YAML error";
    if (parser_.context) problem = std::string(parser_.context) + ", " + problem;
    return common::fail(
        fmt::format("{} at line {} column {}", problem, mark.line + 1, mark.column + 1));
  }

 private:
  yaml_parser_t parser_;
};

// Deletes an event when it goes out of scope.
struct EventGuard {
  // Holds a reference, so the event must be declared before the guard. Create the guard only after
  // next has succeeded; it then frees the event on every way out, early error returns included.
  yaml_event_t& event;
  ~EventGuard() { yaml_event_delete(&event); }
};

class TreeBuilder {
 public:
  explicit TreeBuilder(EventReader& reader) : reader_(reader) {}

  // Builds the node that starts with the already-read `event`.
  common::Result<YamlNodePtr, std::string> node_from(const yaml_event_t& event) {
    auto node = std::make_shared<YamlNode>();
    node->line = event.start_mark.line + 1;
    node->column = event.start_mark.column + 1;
    switch (event.type) {
      case YAML_ALIAS_EVENT:
        // The new node only lends its position to the unknown-anchor error. The anchored node is
        // returned with its own line and column, so later errors about an aliased value point at
        // the anchor.
        return resolve_alias(reinterpret_cast<const char*>(event.data.alias.anchor), *node);
      case YAML_SCALAR_EVENT:
        // Copied by length, because a YAML scalar may contain NUL bytes and the event's buffer is
        // freed with the event.
        node->text.assign(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        node->plain = event.data.scalar.style == YAML_PLAIN_SCALAR_STYLE;
        remember(reinterpret_cast<const char*>(event.data.scalar.anchor), node);
        return YamlNodePtr(node);
      case YAML_SEQUENCE_START_EVENT:
        node->kind = YamlNode::Kind::kSequence;
        remember(reinterpret_cast<const char*>(event.data.sequence_start.anchor), node);
        TRY(nested(*node, [&] { return read_items(*node); }));
        return YamlNodePtr(node);
      case YAML_MAPPING_START_EVENT:
        node->kind = YamlNode::Kind::kMapping;
        remember(reinterpret_cast<const char*>(event.data.mapping_start.anchor), node);
        TRY(nested(*node, [&] { return read_entries(*node); }));
        return YamlNodePtr(node);
      default:
        return common::fail(std::string("unexpected YAML event"));
    }
  }

 private:
  // Reads nodes until the end event of the collection; gives them in order.
  common::Result<std::vector<YamlNodePtr>, std::string> read_until_end(yaml_event_type_t end) {
    std::vector<YamlNodePtr> nodes;
    for (;;) {
      yaml_event_t event;
      TRY(reader_.next(event));
      EventGuard guard{event};
      // Inner collections consume their own end events within node_from, so an end event seen here
      // belongs to this collection.
      if (event.type == end) return nodes;
      TRY_ASSIGN(auto child, node_from(event));
      nodes.push_back(std::move(child));
    }
  }

  common::Result<void, std::string> read_items(YamlNode& node) {
    TRY_ASSIGN(node.items, read_until_end(YAML_SEQUENCE_END_EVENT));
    return {};
  }

  common::Result<void, std::string> read_entries(YamlNode& node) {
    TRY_ASSIGN(auto flat, read_until_end(YAML_MAPPING_END_EVENT));
    // The event stream alternates keys and values, so the flat list a, 1, b, 2 becomes the pairs
    // (a, 1) and (b, 2). Repeated keys are kept, and it is up to the decoder to treat them.
    for (size_t i = 0; i + 1 < flat.size(); i += 2) node.entries.emplace_back(flat[i], flat[i + 1]);
    return {};
  }

  common::Result<YamlNodePtr, std::string> resolve_alias(const std::string& name, const YamlNode& at) const {
    const auto it = anchors_.find(name);
    if (it == anchors_.end()) {
      return common::fail(fmt::format("unknown anchor '{}' at line {} column {}", name, at.line, at.column));
    }
    return it->second;
  }

  // An anchor names the node from its start, so aliases inside it resolve.
  void remember(const char* anchor, const YamlNodePtr& node) {
    // Reusing an anchor name replaces the earlier node for the aliases that follow; those already
    // resolved keep the old one.
    if (anchor) anchors_[anchor] = node;
  }

  // Reads a collection's children one level deeper.
  template <class Read>
  common::Result<void, std::string> nested(const YamlNode& node, Read read) {
    // depth_ counts the open collections around this one, so 128 levels are accepted and the 129th
    // fails.
    if (depth_ >= kMaxDepth) {
      return common::fail(fmt::format("recursion limit exceeded at line {} column {}", node.line, node.column));
    }
    ++depth_;
    auto result = read();
    // Reached on failure too, since read reports errors through its result.
    --depth_;
    return result;
  }

  EventReader& reader_;
  std::map<std::string, YamlNodePtr> anchors_;
  size_t depth_ = 0;
};

}  // namespace

// Root stays without a value when the stream has no document, while a document with no content,
// such as a bare "---", gives an empty plain scalar. Reading goes on to the end of the stream
// after the root is built, so a syntax error behind it or a second document still fails the parse.
common::Result<std::optional<YamlNodePtr>, std::string> parse_yaml_document(std::string_view text) {
  EventReader reader(text);
  TreeBuilder builder(reader);
  std::optional<YamlNodePtr> root;
  size_t documents = 0;
  for (;;) {
    yaml_event_t event;
    TRY(reader.next(event));
    EventGuard guard{event};
    if (event.type == YAML_STREAM_END_EVENT) break;
    if (event.type == YAML_DOCUMENT_START_EVENT) {
      if (++documents > 1) return common::fail(std::string(kMultiDocument));
      continue;
    }
    if (event.type == YAML_STREAM_START_EVENT || event.type == YAML_DOCUMENT_END_EVENT) continue;
    TRY_ASSIGN(root, builder.node_from(event));
  }
  return root;
}

}  // namespace tessary::config
