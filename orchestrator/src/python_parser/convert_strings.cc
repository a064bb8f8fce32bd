// String and bytes literals, implicit concatenation and formatted strings.
#include <string>
#include <vector>

#include "python_parser/converter.h"

namespace tessary::python_parser {
namespace {

// One literal of a (possibly concatenated) string: its prefix and where
// the text between its quotes lies.
struct Piece {
  Child node;
  // Body offsets are positions in the whole source, so they can serve directly as node locations
  // and as the base for error positions.
  StringPrefix prefix;
  uint32_t body_start = 0;
  uint32_t body_end = 0;
};

// Turns a string node into JSON in two steps: each literal becomes a Piece, then one of text,
// bytes or joined builds a single node that spans the whole concatenation.
class Strings {
 public:
  explicit Strings(Converter& c) : c_(c) {}

  JsonRef convert(const Child& string) {
    std::vector<Piece> pieces;
    if (string.kind == Kind::k_string) {
      pieces.push_back(piece(string));
    } else {
      Kids kids;
      c_.read(string.node, kids);
      for (size_t i = 0; i < kids.size(); ++i) {
        // Children of other kinds are skipped, so only the literals themselves become pieces.
        if (kids[i].kind == Kind::k_string) pieces.push_back(piece(kids[i]));
      }
    }
    if (pieces.empty()) c_.fail("invalid syntax", string.start());
    bool format = false;
    for (const Piece& p : pieces) {
      // Each piece is compared with the first, and the error points at the first one that differs:
      // `b"a" "b"` fails at the start of `"b"`.
      if (p.prefix.bytes != pieces[0].prefix.bytes) c_.fail("cannot mix bytes and nonbytes literals", p.node.start());
      format |= p.prefix.format;
    }
    // One formatted piece is enough to make the whole concatenation a JoinedStr, with the plain
    // pieces folded into its literal text.
    if (format) return joined(string, pieces);
    if (pieces[0].prefix.bytes) return bytes(string, pieces);
    return text(string, pieces);
  }

 private:
  Piece piece(const Child& string) {
    Kids kids;
    c_.read(string.node, kids);
    if (kids.size() < 2 || kids[0].kind != Kind::k_string_start || kids[kids.size() - 1].kind != Kind::k_string_end) {
      c_.fail("invalid syntax", string.start());
    }
    const std::string_view start = c_.text(kids[0].node);
    // Whatever precedes the first quote is the prefix, and the rest of the token is the quotes.
    // For `rb"""` the quote is at 2 of 5 characters, giving prefix `rb` and a quote length of 3.
    const size_t quote = start.find_first_of("'\"");
    if (quote == std::string_view::npos) c_.fail("invalid syntax", string.start());
    const std::optional<StringPrefix> prefix = parse_string_prefix(start.substr(0, quote));
    if (!prefix) c_.fail("invalid string prefix", string.start());
    // The text ends before the closing quotes; the grammar's end token may
    // also hold the last run of a raw string's text.
    const auto quote_length = static_cast<uint32_t>(start.size() - quote);
    // Without this check a literal too short for its closing quotes would get a body_end before
    // its body_start.
    if (string.end() - kids[0].end() < quote_length) c_.fail("invalid syntax", string.start());
    return Piece{string, *prefix, kids[0].end(), string.end() - quote_length};
  }

  // Adds to the end of out, which lets callers decode several pieces into one buffer. The error
  // offset is relative to text, so at, the source position of its first character, is added to
  // locate the failure.
  void decode(std::string_view text, uint32_t at, const StringPrefix& prefix, bool format_piece, std::string& out) {
    if (auto error = decode_literal(text, prefix, format_piece, out)) {
      c_.fail(error->message, at + static_cast<uint32_t>(error->offset));
    }
  }

  JsonRef constant(const Child& at, JsonRef value, JsonRef kind) {
    return c_.node("Constant", at.start(), at.end(), {{"value", value}, {"kind", kind}});
  }

  JsonRef text(const Child& string, const std::vector<Piece>& pieces) {
    // The first piece alone decides the kind: `u"a" "b"` gets "u", while `"a" u"b"` gets null.
    const JsonRef kind = pieces[0].prefix.kind_marker ? c_.str("u") : c_.null();
    JsonDoc& doc = c_.doc();
    if (pieces.size() == 1) {
      // Most strings hold nothing to decode: the value is the source text.
      const std::string_view body = c_.text(pieces[0].body_start, pieces[0].body_end);
      // A backslash is ordinary text in a raw string, so there only a carriage return calls for
      // decoding. Elsewhere either character sends the piece to the decoding path below.
      if (body.find_first_of(pieces[0].prefix.raw ? "\r" : "\\\r") == std::string_view::npos) {
        return constant(string, doc.view(body), kind);
      }
    }
    std::string value;
    for (const Piece& p : pieces) decode(c_.text(p.body_start, p.body_end), p.body_start, p.prefix, false, value);
    return constant(string, doc.copy(std::move(value)), kind);
  }

  JsonRef bytes(const Child& string, const std::vector<Piece>& pieces) {
    std::string value;
    for (const Piece& p : pieces) decode(c_.text(p.body_start, p.body_end), p.body_start, p.prefix, false, value);
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    // The cast keeps values in 0 to 255 where char is signed: the byte 0xff must become 255, not
    // -1.
    for (char byte : value) doc.push(doc.integer(static_cast<unsigned char>(byte)));
    return constant(string, doc.array_from(mark), c_.null());
  }

  // The literal text gathered so far between replacement fields, and
  // where it lies: one Constant of the pieces.
  struct Literal {
    std::string text;
    uint32_t start = 0;
    uint32_t end = 0;
    // Tells whether start and end are set. It is separate from text being empty, because a
    // non-empty source range can decode to nothing.
    bool any = false;
  };

  void add_literal(Literal& literal, std::string_view source_text, uint32_t start, uint32_t end,
                   const StringPrefix& prefix, bool format_piece) {
    // An empty range leaves the literal untouched, so an empty piece such as the first in `""
    // f"x"` does not set the start position.
    if (start >= end) return;
    decode(source_text, start, prefix, format_piece, literal.text);
    // Only the first range sets start, while every range moves end. In `"ab" f"cd{x}"` at offset
    // 0, the text becomes "abcd" with start 1 and end 9, quotes and space between included.
    if (!literal.any) literal.start = start;
    literal.end = end;
    literal.any = true;
  }

  void flush(Literal& literal) {
    if (literal.any && !literal.text.empty()) {
      JsonDoc& doc = c_.doc();
      doc.push(c_.node("Constant", literal.start, literal.end,
                       {{"value", doc.copy(std::move(literal.text))}, {"kind", c_.null()}}));
    }
    // Resets even when no node was pushed, so that the next literal takes its own start position.
    literal = Literal{};
  }

  // The literal lives across pieces and is flushed only before a field's value and at the end, so
  // neighbouring text merges into one Constant. Nodes are pushed in source order above mark and
  // gathered by array_from.
  JsonRef joined(const Child& string, const std::vector<Piece>& pieces) {
    JsonDoc& doc = c_.doc();
    const size_t mark = doc.mark();
    Literal literal;
    for (const Piece& p : pieces) {
      if (!p.prefix.format) {
        add_literal(literal, c_.text(p.body_start, p.body_end), p.body_start, p.body_end, p.prefix, false);
        continue;
      }
      Kids kids;
      c_.read(p.node.node, kids);
      uint32_t at = p.body_start;
      for (size_t i = 0; i < kids.size(); ++i) {
        // Other children need no handling: their text falls in the range between at and the next
        // interpolation.
        if (kids[i].kind != Kind::k_interpolation) continue;
        add_literal(literal, c_.text(at, kids[i].start()), at, kids[i].start(), p.prefix, true);
        replacement_field(kids[i], p.prefix, literal);
        at = kids[i].end();
      }
      add_literal(literal, c_.text(at, p.body_end), at, p.body_end, p.prefix, true);
    }
    // Must run before array_from, or text after the last field would be missing from the values.
    flush(literal);
    return c_.node("JoinedStr", string.start(), string.end(), {{"values", doc.array_from(mark)}});
  }

  // {expression[=][!conversion][:format_spec]}: a FormattedValue, after the
  // expression's own text when the field ends with "=".
  void replacement_field(const Child& field, const StringPrefix& prefix, Literal& literal) {
    Kids kids;
    c_.read(field.node, kids);
    const Child* expression = kids.field(Field::f_expression);
    const Child* conversion = kids.field(Field::f_type_conversion);
    const Child* spec = kids.field(Field::f_format_specifier);
    const Child* debug = kids.find(Kind::kEquals);
    if (expression == nullptr) c_.fail("f-string: empty expression not allowed", field.start());
    JsonDoc& doc = c_.doc();
    if (debug != nullptr) {
      // The text from after "{" up to the conversion, the format or "}".
      const uint32_t from = kids[0].end();
      const uint32_t to = conversion ? conversion->start() : spec ? spec->start() : kids[kids.size() - 1].start();
      const std::string_view shown = c_.text(from, to);
      if (!literal.any) literal.start = from;
      // Appended as written, without decoding, and joined to any text before the field: `f"a{x=}"`
      // yields the Constant "ax=" and then the value.
      literal.text.append(shown.data(), shown.size());
      literal.end = to;
      literal.any = true;
    }
    // The pending text has to be pushed before this field's value to keep the values in source
    // order.
    flush(literal);
    if (expression->kind == Kind::k_named_expression && conversion == nullptr && spec == nullptr) {
      walrus_field(field, *expression, prefix);
      return;
    }
    const JsonRef value = c_.expr_to_json(*expression);
    // -1 stands for no conversion; otherwise the value is the letter after "!", so `!r` gives "r".
    JsonRef conversion_json = doc.integer(-1);
    if (conversion != nullptr) {
      const std::string_view c = c_.text(conversion->node);
      if (c != "!s" && c != "!r" && c != "!a") c_.fail("f-string: invalid conversion character", conversion->start());
      conversion_json = doc.view(c.substr(1));
    } else if (debug != nullptr && spec == nullptr) {
      // A bare "=" implies repr, but a format turns that off: `{x=}` gets "r", `{x=:>4}` keeps -1.
      conversion_json = c_.str("r");
    }
    // No format gives null, while a format with no text, as in `{x:}`, gives a JoinedStr with
    // empty values. The nested call gathers its own pushes before this field's node is pushed.
    const JsonRef spec_json = spec ? format_spec(*spec, prefix) : c_.null();
    doc.push(c_.node("FormattedValue", field.start(), field.end(),
                     {{"value", value}, {"conversion", conversion_json}, {"format_spec", spec_json}}));
  }

  // `{x:=10}` is x formatted with "=10": Python reads ":" as the start of
  // the format (an assignment expression needs parentheses here), the
  // grammar an assignment expression.
  void walrus_field(const Child& field, const Child& named, const StringPrefix& prefix) {
    Kids parts;
    c_.read(named.node, parts);
    const Child* name = parts.field(Field::f_name);
    if (name == nullptr) c_.fail("invalid syntax", named.start());
    const std::string_view after_name = c_.text(name->end(), named.end());
    const size_t colon = after_name.find(':');
    if (colon == std::string_view::npos) c_.fail("invalid syntax", named.start());
    // The format starts just after the colon and keeps the "=". In `f"{x:=10}"` at offset 0, the
    // name ends at 4, the colon is 0 past it, and the format runs from 5 to 8.
    const uint32_t spec_start = name->end() + static_cast<uint32_t>(colon) + 1;
    // Measured from the field rather than the expression, so spaces before the brace remain part
    // of the format.
    const uint32_t spec_end = field.end() - 1;  // before "}"
    JsonDoc& doc = c_.doc();
    const JsonRef value = c_.node("Name", name->start(), name->end(), {{"id", c_.identifier(*name)}, {"ctx", c_.str("Load")}});
    const size_t mark = doc.mark();
    Literal literal;
    add_literal(literal, c_.text(spec_start, spec_end), spec_start, spec_end, prefix, true);
    flush(literal);
    const JsonRef spec = c_.node("JoinedStr", spec_start, spec_end, {{"values", doc.array_from(mark)}});
    doc.push(c_.node("FormattedValue", field.start(), field.end(),
                     {{"value", value}, {"conversion", doc.integer(-1)}, {"format_spec", spec}}));
  }

  // Mirrors joined for the text after the colon, and recurses with replacement_field when a format
  // holds fields of its own. For `{x:>{w}}` the values are the Constant ">" and a FormattedValue
  // for w.
  JsonRef format_spec(const Child& spec, const StringPrefix& prefix) {
    return c_.nested(spec.start(), [&]() -> JsonRef {
      Kids kids;
      c_.read(spec.node, kids);
      JsonDoc& doc = c_.doc();
      const size_t mark = doc.mark();
      Literal literal;
      const uint32_t start = kids.empty() ? spec.start() : kids[0].end();  // after ":"
      uint32_t at = start;
      // Starts at 1 because the first child is the colon, already passed by start.
      for (size_t i = 1; i < kids.size(); ++i) {
        if (kids[i].kind != Kind::k_format_expression) continue;
        add_literal(literal, c_.text(at, kids[i].start()), at, kids[i].start(), prefix, true);
        replacement_field(kids[i], prefix, literal);
        at = kids[i].end();
      }
      add_literal(literal, c_.text(at, spec.end()), at, spec.end(), prefix, true);
      flush(literal);
      return c_.node("JoinedStr", start, spec.end(), {{"values", doc.array_from(mark)}});
    });
  }

  // Borrowed, not owned: the converter must outlive this object.
  Converter& c_;
};

}  // namespace

// A fresh Strings serves each call, so no state carries over from one string to the next, even
// when a field's expression contains another string.
JsonRef Converter::string_to_json(const Child& string) { return Strings(*this).convert(string); }

}  // namespace tessary::python_parser
