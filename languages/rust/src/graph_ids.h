// Reading the semantic ids of the graph back: the URI form
// "tessary://{project}/{file}#{escaped TYPE->name[suffix]}" into the file,
// the node type, the name and the id of the enclosing entity ("in:").
//
// Pure functions; the id rules are those every analyzer writes, so this is
// the part the shared id library of the language programs can take over.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessary::rust_resolve {

// "%23", "%3E", "%5B" and "%5D" back to "#", ">", "[" and "]".
std::string unescape_uri_part(std::string_view text);
// The same into `out` (its room kept), for texts made one after another.
void unescape_uri_part(std::string_view text, std::string& out);

struct ParsedId {
  std::string file;
  std::string type;
  std::string name;
  // The id of the enclosing entity as written after "in:" (a plain
  // "file->TYPE->name[...]" id), when the id has one.
  std::optional<std::string> parent;
  bool file_module = false;  // "…#MODULE": the file's own module
};

// Parses `uri` of a node whose file is `file`; nothing when the URI does
// not have the form above.
std::optional<ParsedId> parse_semantic_uri(std::string_view uri, std::string_view file);

// The parent ("in:") that a "TYPE->name[suffix]" text (an id after its
// file) names, as the parsers above read it: nothing when the text has no
// "->", an empty optional when it names no parent.
std::optional<std::optional<std::string_view>> parent_in_rest(std::string_view rest);

// Parses a plain id "file->TYPE->name[in:...,h:...]" the same way.
std::optional<ParsedId> parse_plain_id(std::string_view id);

}  // namespace tessary::rust_resolve
