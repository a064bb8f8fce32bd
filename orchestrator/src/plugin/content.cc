/*
 * Decodes one MessagePack value into a Content tree and names such values for failure texts.
 * read_content takes the head and read_content_after acts on it, calling read_content again for
 * each array item, map key and map value. Both advance the same reader, which also carries the
 * nesting budget. After a failure `out` may be partly filled.
 */
#include "plugin/content.h"

#include <algorithm>

#include "quor/quoted_text.h"

namespace tessary::plugin {

Content::Content() = default;
Content::~Content() = default;
Content::Content(const Content&) = default;
Content::Content(Content&&) noexcept = default;
Content& Content::operator=(const Content&) = default;
Content& Content::operator=(Content&&) noexcept = default;

std::string describe(const Content& value) {
  using K = Content::Kind;
  switch (value.kind) {
    case K::Null: return "unit value";
    case K::Bool: return value.boolean ? "boolean `true`" : "boolean `false`";
    case K::UInt: return quor::unexpected_integer(value.uint);
    case K::Int: return quor::unexpected_integer(value.sint);
    case K::Float: return quor::unexpected_float(value.real);
    case K::Str: return "string " + quor::quoted_text(value.text);
    case K::Bytes: return "byte array";
    case K::Array: return "sequence";
    case K::Map: return "map";
    case K::Ext: return "newtype struct";
  }
  // Every enumerator returns above; this covers a value outside the enum.
  return "unit value";
}

quor::DecodeError invalid_type_of(const Content& value, std::string_view expected) {
  return quor::invalid_type(describe(value), expected);
}

quor::DecodeStatus read_content(quor::MsgpackReader& reader, Content& out) {
  TRY_ASSIGN(const quor::Head head, reader.read_head());
  return read_content_after(reader, head, out);
}

// `out` should be freshly made: items and entries are appended without clearing, and fields of
// other kinds keep their old values.
quor::DecodeStatus read_content_after(quor::MsgpackReader& reader, const quor::Head& head,
                                      Content& out) {
  using T = quor::Head::Type;
  using K = Content::Kind;
  switch (head.type) {
    case T::Nil: out.kind = K::Null; return {};
    case T::Bool: out.kind = K::Bool; out.boolean = head.boolean; return {};
    case T::UInt: out.kind = K::UInt; out.uint = head.uint; return {};
    case T::Int: out.kind = K::Int; out.sint = head.sint; return {};
    case T::Float: out.kind = K::Float; out.real = head.real; return {};
    case T::Str:
    case T::Bin: {
      TRY_ASSIGN(const auto bytes, reader.read_bytes(head.length));
      // Binary data stays Bytes even when it happens to be valid UTF-8.
      const bool text = head.type == T::Str && quor::is_valid_utf8(bytes);
      out.kind = text ? K::Str : K::Bytes;
      out.text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      return {};
    }
    case T::Array: {
      TRY(reader.enter());
      out.kind = K::Array;
      // The length is only the input's claim: a head announcing 4,000,000,000 items reserves 4096
      // slots, and the vector grows further only as items are really decoded.
      out.items.reserve(std::min<size_t>(head.length, 4096));
      for (uint32_t i = 0; i < head.length; ++i) TRY(read_content(reader, out.items.emplace_back()));
      reader.leave();
      return {};
    }
    case T::Map: {
      TRY(reader.enter());
      out.kind = K::Map;
      for (uint32_t i = 0; i < head.length; ++i) {
        // Appended without a key lookup, so {"a":1,"a":2} gives two entries, in that order.
        auto& entry = out.entries.emplace_back();
        TRY(read_content(reader, entry.first));
        TRY(read_content(reader, entry.second));
      }
      reader.leave();
      return {};
    }
    case T::Ext: {
      TRY(reader.enter());
      // The extension's type byte is read past and not kept; only the payload goes into `text`,
      // though is_text() stays false for Ext.
      TRY(reader.read_data_byte());
      TRY_ASSIGN(const auto bytes, reader.read_bytes(head.length));
      out.kind = K::Ext;
      out.text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      reader.leave();
      return {};
    }
    case T::Reserved: break;
  }
  return common::fail(quor::wrong_marker(head.marker));
}

}  // namespace tessary::plugin
