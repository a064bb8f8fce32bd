// JsonDoc: the JSON value tree of one syntax tree, built in memory and then
// written as compact text in one pass.
//
// Values live in flat arrays owned by the document and are named by handles
// (JsonRef), so building a node costs no allocation of its own and a tree of
// any depth is released at once. Objects hold one entry per key and are
// stored with their keys in ascending byte order whatever order they were
// given in. Texts are either views of memory that outlives the document
// (the source text, string literals of the program) or copies owned by it.
// Not thread-safe; one document per conversion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_string.h"

namespace tessary::python_parser {

// Handle of one value of a JsonDoc.
struct JsonRef {
  uint32_t index = 0;
};

// One entry of an object being built.
struct JsonMember {
  std::string_view key;
  JsonRef value;
};

class JsonDoc {
 public:
  enum class Type : uint8_t { kNull, kBool, kInt, kNumber, kString, kArray, kObject };

  JsonDoc();

  JsonRef null_value() const { return JsonRef{0}; }
  JsonRef boolean(bool value);
  JsonRef integer(int64_t value);
  // A JSON number; a value that is not finite becomes null.
  JsonRef number(double value);
  // A string viewing `text`, which must outlive the document. Texts are
  // UTF-8 in which an unpaired surrogate may stand in its three-byte form;
  // the writer escapes those.
  JsonRef view(std::string_view text);
  // A string holding a copy of `text`.
  JsonRef copy(std::string text);
  JsonRef array(const JsonRef* items, size_t count);
  JsonRef object(const JsonMember* members, size_t count);
  JsonRef object(std::initializer_list<JsonMember> members) { return object(members.begin(), members.size()); }

  // Building an array whose items are made one after another while other
  // arrays may be built in between: note mark(), push() each item, then
  // array_from(mark) takes the items pushed since the mark.
  size_t mark() const { return pending_.size(); }
  void push(JsonRef item) { pending_.push_back(item); }
  JsonRef array_from(size_t mark);

  // Compact JSON text of `root`: keys in ascending byte order, no spaces or
  // line breaks, standard escapes, other characters as their UTF-8 bytes.
  std::string write(JsonRef root) const;

  // Read access, for tests and the writer.
  Type type(JsonRef ref) const { return values_[ref.index].type; }

 private:
  struct Value {
    Type type = Type::kNull;
    uint32_t size = 0;
    union {
      bool flag;
      int64_t integer;
      double number;
      const char* chars;
      uint32_t first;
    };
    Value() : integer(0) {}
  };
  struct Member {
    std::string_view key;
    JsonRef value;
  };

  JsonRef add(const Value& value);
  void write_value(std::string& out, JsonRef root) const;

  std::vector<Value> values_;
  std::vector<JsonRef> items_;
  std::vector<Member> members_;
  std::vector<JsonRef> pending_;
  std::deque<std::string> owned_;
};

// Appends `text` to `out` as a JSON string with the escapes of JsonDoc::write.
using support::append_json_string;

// Appends the shortest decimal text that reads back as `value` (finite),
// with ".0" added when it would otherwise read as an integer.
void append_json_number(std::string& out, double value);

}  // namespace tessary::python_parser
