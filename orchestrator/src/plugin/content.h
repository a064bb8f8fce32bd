// Content: one decoded value held whole in memory, the common ground of the
// two encodings in which plugins and resolvers emit records (JSON lines and
// MessagePack replies).
//
// A record is decoded from Content by one set of rules, so both encodings
// accept the same keys and fail with the same texts. Integers keep the form
// they were written in: `UInt` for JSON's non-negative integers and
// MessagePack's unsigned forms, `Int` for JSON's negative integers and every
// MessagePack signed form (whatever its value), because MessagePack keys and
// tags treat the two differently. Map entries keep their order and their
// repeats. Plain owned data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quor/msgpack_reader.h"

namespace tessary::plugin {

struct Content {
  enum class Kind : uint8_t { Null, Bool, UInt, Int, Float, Str, Bytes, Array, Map, Ext };

  Kind kind = Kind::Null;
  bool boolean = false;
  uint64_t uint = 0;
  int64_t sint = 0;
  double real = 0;
  std::string text;                                  // Str (valid UTF-8) and Bytes
  std::vector<Content> items;                        // Array
  std::vector<std::pair<Content, Content>> entries;  // Map, in their order

  // Defined where Content is complete: a pair of Contents cannot be
  // destroyed or copied while the struct is still being declared.
  Content();
  ~Content();
  Content(const Content&);
  Content(Content&&) noexcept;
  Content& operator=(const Content&);
  Content& operator=(Content&&) noexcept;

  // The text of a Str, or of Bytes holding the same bytes.
  bool is_text() const { return kind == Kind::Str || kind == Kind::Bytes; }
};

// How failure texts name a value found where another was expected:
// "unit value", "boolean `true`", "integer `-3`", "floating point `2.0`",
// `string "a\"b"`, "byte array", "sequence", "map" ("newtype struct" for a
// MessagePack extension).
std::string describe(const Content& value);

// "invalid type: {describe(value)}, expected {expected}".
quor::DecodeError invalid_type_of(const Content& value, std::string_view expected);

// Reads one whole MessagePack value into Content, spending the reader's
// nesting budget on each container. A string whose bytes are not UTF-8 is
// kept as Bytes. Fails with the reader's fixed texts.
quor::DecodeStatus read_content(quor::MsgpackReader& reader, Content& out);

// The same after the value's head has been read.
quor::DecodeStatus read_content_after(quor::MsgpackReader& reader, const quor::Head& head,
                                      Content& out);

}  // namespace tessary::plugin
