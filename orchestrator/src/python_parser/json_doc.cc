/*
 * Stores JSON values in flat arrays and writes them out as text. Each maker appends one Value and
 * returns its index; arrays and objects refer to a contiguous run in items_ or members_, so their
 * children must be made first. Nothing is removed or changed once added, which keeps handles valid
 * while the arrays grow. write walks from a root handle and leaves the document as it was.
 */
#include "python_parser/json_doc.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace tessary::python_parser {
namespace {

uint32_t checked_index(size_t size) {
  // Sizes and positions are stored in 32 bits, so a larger tree is refused here instead of
  // wrapping round to a wrong index.
  if (size >= std::numeric_limits<uint32_t>::max()) throw std::length_error("syntax tree too large for JSON");
  return static_cast<uint32_t>(size);
}

}  // namespace

void append_json_number(std::string& out, double value) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  out += text;
  // 1000 is printed as "1000" and becomes "1000.0", while 1e22 is printed as "1e+22" and is left
  // alone. An infinity would come out as "inf.0", hence the finite check in JsonDoc::number.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

JsonDoc::JsonDoc() {
  values_.reserve(1024);
  // A default JsonRef has index 0 as well, so a handle that was never assigned reads as null.
  values_.emplace_back();  // index 0: the one null value
}

JsonRef JsonDoc::add(const Value& value) {
  const JsonRef ref{checked_index(values_.size())};
  values_.push_back(value);
  return ref;
}

JsonRef JsonDoc::boolean(bool flag) {
  Value v;
  v.type = Type::kBool;
  v.flag = flag;
  return add(v);
}

JsonRef JsonDoc::integer(int64_t value) {
  Value v;
  v.type = Type::kInt;
  v.integer = value;
  return add(v);
}

JsonRef JsonDoc::number(double value) {
  if (!std::isfinite(value)) return null_value();
  Value v;
  v.type = Type::kNumber;
  v.number = value;
  return add(v);
}

JsonRef JsonDoc::view(std::string_view text) {
  Value v;
  v.type = Type::kString;
  v.chars = text.data();
  v.size = checked_index(text.size());
  return add(v);
}

JsonRef JsonDoc::copy(std::string text) {
  // A deque does not move its elements when it grows at the end, so views of earlier texts stay
  // valid, even of short ones stored inside the string object.
  owned_.push_back(std::move(text));
  return view(owned_.back());
}

JsonRef JsonDoc::array(const JsonRef* items, size_t count) {
  Value v;
  v.type = Type::kArray;
  v.first = checked_index(items_.size());
  v.size = checked_index(count);
  items_.insert(items_.end(), items, items + count);
  return add(v);
}

// Marks nest like a stack: the array begun last must be taken first. If A is pending and an inner
// array marks 1 and pushes B and C, array_from(1) moves B and C to items_ and leaves A for the
// outer array.
JsonRef JsonDoc::array_from(size_t mark) {
  Value v;
  v.type = Type::kArray;
  v.first = checked_index(items_.size());
  v.size = checked_index(pending_.size() - mark);
  items_.insert(items_.end(), pending_.begin() + static_cast<std::ptrdiff_t>(mark), pending_.end());
  pending_.resize(mark);
  return add(v);
}

JsonRef JsonDoc::object(const JsonMember* members, size_t count) {
  Value v;
  v.type = Type::kObject;
  v.first = checked_index(members_.size());
  v.size = checked_index(count);
  // Insertion sort: objects have a handful of keys.
  const size_t base = members_.size();
  for (size_t i = 0; i < count; ++i) {
    members_.push_back(Member{members[i].key, members[i].value});
    // Keys given as body, type, span end as body, span, type. The strict comparison keeps equal
    // keys in the order given; duplicates are not merged.
    for (size_t j = base + i; j > base && members_[j].key < members_[j - 1].key; --j) {
      std::swap(members_[j], members_[j - 1]);
    }
  }
  return add(v);
}

std::string JsonDoc::write(JsonRef root) const {
  std::string out;
  out.reserve(values_.size() * 12);
  write_value(out, root);
  return out;
}

void JsonDoc::write_value(std::string& out, JsonRef root) const {
  // Iterative, so that the depth of the tree never meets the depth of the
  // stack: each frame is a container and the next of its entries to write.
  struct Frame {
    JsonRef container;
    uint32_t next;
  };
  std::vector<Frame> stack;
  JsonRef current = root;
  for (;;) {
    const Value& v = values_[current.index];
    switch (v.type) {
      case Type::kNull: out += "null"; break;
      case Type::kBool: out += v.flag ? "true" : "false"; break;
      case Type::kInt: {
        char buffer[24];
        const auto result = std::to_chars(buffer, buffer + sizeof buffer, v.integer);
        out.append(buffer, result.ptr);
        break;
      }
      case Type::kNumber: append_json_number(out, v.number); break;
      case Type::kString: append_json_string(out, std::string_view(v.chars, v.size)); break;
      case Type::kArray: out += '['; stack.push_back(Frame{current, 0}); break;
      case Type::kObject: out += '{'; stack.push_back(Frame{current, 0}); break;
    }
    // Find the next value to write, closing finished containers.
    bool found = false;
    // An empty container is closed on the first pass, giving "[]" or "{}". After a last child, the
    // loop may close several levels in a row before it finds the next entry.
    while (!stack.empty() && !found) {
      Frame& top = stack.back();
      const Value& c = values_[top.container.index];
      if (top.next == c.size) {
        out += c.type == Type::kArray ? ']' : '}';
        stack.pop_back();
        continue;
      }
      if (top.next > 0) out += ',';
      if (c.type == Type::kArray) {
        current = items_[c.first + top.next];
      } else {
        const Member& m = members_[c.first + top.next];
        append_json_string(out, m.key);
        out += ':';
        current = m.value;
      }
      // The frame moves on before its child is written, so the walk resumes at the following
      // entry. `top` must not be used after this round, since pushing the child's frame can move
      // the stack.
      ++top.next;
      found = true;
    }
    // Nothing was found because the stack is empty: the root is complete, or it was a plain value
    // with no container at all.
    if (!found) return;
  }
}

}  // namespace tessary::python_parser
