/*
 * Writes a syntax tree as JSON by recursive descent, appending to one string. write_program starts
 * Writer::program, which writes the root object itself and hands the body to value; from there
 * value and node call each other down the tree, with node_fields laying out each object from the
 * key table of its type. A depth counter shared by these calls decides when the recursion moves to
 * a larger stack. Numbers go through append_ecmascript_number, which can also be called alone.
 */
#include "js_parser/writer.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/json_string.h"
#include "support/large_stack.h"

namespace tessary::js_parser {
namespace {

// Nesting at which the writer moves onto a stack of its own, and that
// stack's size: room for the deepest tree the converter builds.
constexpr int kWriterDeepStackDepth = 150;
constexpr size_t kWriterStackBytes = size_t{512} << 20;

class Writer {
 public:
  Writer(const Tree& tree, std::string& out) : tree_(tree), out_(out) {}

  // Arrays and objects are runs of `size` entries starting at `index` in the tree's own stores. An
  // unset entry in an array is written as null, so later elements keep their positions.
  void value(const Value& v) {
    switch (v.kind) {
      case Value::Kind::kUnset:
      case Value::Kind::kNull: out_ += "null"; return;
      case Value::Kind::kBool: out_ += v.flag ? "true" : "false"; return;
      case Value::Kind::kNumber: append_ecmascript_number(out_, v.number); return;
      case Value::Kind::kString: support::append_json_string(out_, v.str()); return;
      case Value::Kind::kNode: node(NodeRef{v.index}); return;
      case Value::Kind::kArray:
        out_ += '[';
        for (uint32_t i = 0; i < v.size; ++i) {
          if (i) out_ += ',';
          value(tree_.item(v.index + i));
        }
        out_ += ']';
        return;
      case Value::Kind::kObject:
        out_ += '{';
        for (uint32_t i = 0; i < v.size; ++i) {
          const Member& m = tree_.member(v.index + i);
          if (i) out_ += ',';
          key(m.key);
          value(m.value);
        }
        out_ += '}';
        return;
    }
  }

  // Only nodes count towards the depth, and the root does not, as program bypasses this method.
  // The node at depth 150 and all below it run on the large stack; a later sibling at that depth
  // moves there again.
  void node(NodeRef ref) {
    ++depth_;
    if (depth_ == kWriterDeepStackDepth && !on_deep_stack_) {
      on_deep_stack_ = true;
      support::call_on_large_stack(kWriterStackBytes, [&] { node_fields(ref); });
      on_deep_stack_ = false;
    } else {
      node_fields(ref);
    }
    --depth_;
  }

  // Slot i of a node belongs to entry i of its type's key table, so the two orders must agree.
  void node_fields(NodeRef ref) {
    const Tree::NodeData& n = tree_.data(ref);
    out_ += "{\"type\":\"";
    out_ += node_type_name(n.type);
    out_ += '"';
    const auto specs = key_specs(n.type);
    for (size_t i = 0; i < specs.size(); ++i) {
      const Value& v = tree_.slot(n.first_slot + static_cast<uint32_t>(i));
      // Unset differs from null here: an unset slot is left out or gets its key's empty form,
      // while a slot set to null is written as null.
      if (!v.is_set() && !specs[i].always) continue;
      out_ += ',';
      key(key_name(specs[i].key));
      if (v.is_set()) {
        value(v);
      } else {
        switch (specs[i].empty) {
          case Empty::kNull: out_ += "null"; break;
          case Empty::kFalse: out_ += "false"; break;
          case Empty::kArray: out_ += "[]"; break;
        }
      }
    }
    span(n.start, n.end);
    out_ += '}';
  }

  void program(NodeRef ref, const Hashbang* hashbang) {
    const Tree::NodeData& n = tree_.data(ref);
    out_ += "{\"type\":\"Program\",\"body\":";
    value(tree_.get(ref, Key::k_body));
    out_ += ",\"sourceType\":";
    value(tree_.get(ref, Key::k_sourceType));
    out_ += ",\"hashbang\":";
    if (hashbang) {
      out_ += "{\"type\":\"Hashbang\",\"value\":";
      support::append_json_string(out_, hashbang->value);
      span(hashbang->start, hashbang->end);
      out_ += '}';
    } else {
      out_ += "null";
    }
    span(n.start, n.end);
    out_ += '}';
  }

 private:
  // The name is copied without escaping, so it must hold nothing that JSON would need escaped.
  void key(std::string_view name) {
    out_ += '"';
    out_ += name;
    out_ += "\":";
  }
  void span(uint32_t start, uint32_t end) {
    // A uint32_t has at most 10 digits, so to_chars cannot run out of room.
    char buffer[24];
    out_ += ",\"start\":";
    out_.append(buffer, static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, start).ptr - buffer));
    out_ += ",\"end\":";
    out_.append(buffer, static_cast<size_t>(std::to_chars(buffer, buffer + sizeof buffer, end).ptr - buffer));
  }

  const Tree& tree_;
  std::string& out_;
  int depth_ = 0;
  bool on_deep_stack_ = false;
};

}  // namespace

void append_ecmascript_number(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "null";
    return;
  }
  if (std::isinf(value)) {
    // JSON has no infinity; this literal is beyond the range of a double, so common parsers read
    // it back as infinity.
    out += value > 0 ? "1e+400" : "-1e+400";
    return;
  }
  if (value == 0) {
    out += '0';  // -0 prints as 0 too
    return;
  }
  if (value < 0) {
    out += '-';
    value = -value;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e±x.
  char buffer[40];
  // Without a precision, to_chars gives the shortest digits that round-trip: at most 17, so with
  // point and exponent the text fits easily.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = text.find('e');
  std::string digits;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits += c;
  }
  const int k = static_cast<int>(digits.size());
  // For 1234.5 the text is "1.2345e+03", so digits is "12345", k is 5 and n is 4, the number of
  // digits before the point.
  const int n = std::atoi(std::string(text.substr(e + 1)).c_str()) + 1;  // value = 0.digits × 10^n
  if (k <= n && n <= 21) {
    out += digits;
    // Integers are padded with zeros: 100 has digits "1" and n = 3, so two are added. 1e20 (n =
    // 21) is the last power of ten written this way.
    out.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    // Here k > n, so digits remain after the point: 1234.5 splits into "1234" and "5".
    out.append(digits, 0, static_cast<size_t>(n));
    out += '.';
    out.append(digits, static_cast<size_t>(n));
  } else if (-6 < n && n <= 0) {
    // 0.000001 has n = -5 and gets five zeros after the point; 1e-7 has n = -6 and falls to the
    // exponent form.
    out += "0.";
    out.append(static_cast<size_t>(-n), '0');
    out += digits;
  } else {
    // The exponent counts from the first digit, hence n - 1: 1.5e300 has n = 301 and prints as
    // 1.5e+300.
    out += digits[0];
    if (k > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
}

std::string write_program(const Tree& tree, NodeRef program, const Hashbang* hashbang, size_t reserve) {
  std::string out;
  out.reserve(reserve);
  Writer(tree, out).program(program, hashbang);
  return out;
}

}  // namespace tessary::js_parser
