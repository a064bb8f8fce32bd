// Exact JSON writer and pull reader for the store's state files.
//
// The manifest, edit, index and pointer files fix a byte layout (two-space
// pretty printing, keys in a fixed order, no trailing newline) and carry
// unsigned 128-bit node ids as bare JSON numbers. General JSON libraries read
// numbers as doubles or 64-bit integers and choose their own layout, so these
// files go through this small writer and reader instead.
//
// Both types are single-threaded values; errors are GraphError::json values
// whose message ends in "at line {} column {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_nesting.h"
#include "common/u128.h"
#include "error/graph_error.h"

namespace quor::storage::state_json {

using common::u128;

// Writes one JSON value in the state-file layout: every member and element on
// its own line, indented by two spaces per level, "key": value, empty
// containers as "{}" / "[]", no newline after the last bracket. The caller
// drives it as a token stream (begin_object, key, value, ..., end_object);
// misuse (a value without a key inside an object) is a programming error.
class JsonWriter {
 public:
  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // Writes the key of the next object member.
  void key(std::string_view name);
  void string(std::string_view value);
  void uint(u128 value);
  void null();

  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Frame {
    bool has_items = false;
  };
  void before_value();
  void open(char bracket);
  void close(char bracket);
  void newline_indent(size_t depth);

  std::vector<Frame> stack_;
  std::string out_;
  bool after_key_ = false;
};

// Appends value as a JSON string literal (quotes included) with the escapes of
// the state files: \" \\ \b \t \n \f \r, other control bytes as \u00xx, every
// other byte unchanged.
void append_json_string(std::string& out, std::string_view value);

// The JSON type of the next value, as the reader peeks it.
enum class JsonType { Null, Bool, Number, String, Array, Object };

// A pull reader over a complete JSON text. Containers nest at most
// kMaxDepth levels (the top-level value counting as the first); deeper input is
// refused with "recursion limit exceeded", also inside skipped values.
class JsonReader {
 public:
  // The bound of every JSON text the server takes from outside.
  static constexpr size_t kMaxDepth = common::kMaxJsonNesting;

  explicit JsonReader(std::string_view text) : text_(text) {}

  // Type of the next value (leading whitespace is skipped); fails at the end
  // of input or on a byte that cannot start a value.
  GraphResult<JsonType> peek();

  // Enters an object; then next_key() yields each member's key (the reader is
  // left at its value) until it yields nothing at the closing brace.
  GraphStatus begin_object(std::string_view expected);
  GraphResult<std::optional<std::string>> next_key();

  // Enters an array; then next_element() answers whether another element
  // follows (true: the reader is at it) or the closing bracket was consumed.
  GraphStatus begin_array(std::string_view expected);
  GraphResult<bool> next_element();

  // An unsigned integer not above max; expected names the type in errors
  // ("u64", "u16", ...). Negative numbers, fractions and exponent forms are
  // refused.
  GraphResult<u128> read_uint(u128 max, std::string_view expected);
  GraphResult<uint64_t> read_u64() { return narrow<uint64_t>(UINT64_MAX, "u64"); }
  GraphResult<uint32_t> read_u32() { return narrow<uint32_t>(UINT32_MAX, "u32"); }
  GraphResult<uint16_t> read_u16() { return narrow<uint16_t>(UINT16_MAX, "u16"); }
  GraphResult<u128> read_u128() { return read_uint(common::kU128Max, "u128"); }

  GraphResult<std::string> read_string(std::string_view expected = "a string");

  // Consumes a null when one is next and answers whether it did.
  GraphResult<bool> read_null();

  // Skips one well-formed value of any type.
  GraphStatus skip_value();

  // Succeeds when only whitespace is left; otherwise "trailing characters".
  GraphStatus finish();

  // An error at the reader's current position.
  GraphError error(std::string_view message) const;

 private:
  template <class T>
  GraphResult<T> narrow(u128 max, std::string_view expected) {
    TRY_ASSIGN(u128 v, read_uint(max, expected));
    return static_cast<T>(v);
  }

  void skip_ws();
  bool at_end() const { return pos_ >= text_.size(); }
  GraphStatus expect_literal(std::string_view word);
  GraphStatus enter();
  GraphResult<std::string> parse_string_literal();
  GraphResult<std::string_view> scan_number();
  // "string \"x\"", "integer `5`", "sequence", ... for type errors.
  GraphResult<std::string> describe_next();
  GraphError type_error(std::string_view found, std::string_view expected) const;

  std::string_view text_;
  size_t pos_ = 0;
  // One entry per open container: whether no element or member was seen yet.
  std::vector<bool> first_;
};

// Reads one record member by member under the rules shared by the state
// files. The record is a JSON object whose members come in any order (unknown
// keys are skipped, a key given twice, known or not, is refused with
// "duplicate field `{}`", and after the closing brace every required key must
// have been seen, else "missing field `{}`" names the first missing one in
// declaration order), or a JSON array of the field values in declaration
// order (elements past the fields are refused; the required fields must all be
// there). next() yields the index of the field whose value the reader is at;
// the caller reads that value.
class RecordReader {
 public:
  // Enters the record that comes next. name ("struct Manifest") appears in
  // errors; fields are the record's keys in declaration order.
  static GraphResult<RecordReader> begin(JsonReader& reader, std::string_view name,
                                         std::vector<std::string_view> fields,
                                         std::vector<std::string_view> required);

  // The index of the next field, or nothing once the record is closed.
  GraphResult<std::optional<size_t>> next();

  // Checks the required fields after next() yielded nothing.
  GraphStatus finish() const;

 private:
  RecordReader(JsonReader& reader, std::string_view name, std::vector<std::string_view> fields,
               std::vector<std::string_view> required, bool positional);

  JsonReader* reader_;
  std::string_view name_;
  std::vector<std::string_view> fields_;
  std::vector<std::string_view> required_;
  std::vector<bool> seen_;
  std::set<std::string, std::less<>> unknown_seen_;
  bool positional_;
  size_t count_ = 0;
};

}  // namespace quor::storage::state_json
