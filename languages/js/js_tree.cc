/*
 * Turns JSON text into flat blocks of values, using an explicit stack instead of recursion.
 * Reader::read() pushes a frame at each opening bracket and collects finished values and keys in
 * scratch lists shared by the open containers. When a container ends, close() moves its share into
 * arena blocks owned by the tree, so its members lie side by side and its children's blocks
 * already exist. The keys are sorted at that point, and JsValue::find() relies on it. A step that
 * meets bad input returns false, read() passes that on, and parse() then gives back no tree.
 */
#include "languages/js/js_tree.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "orchestrator/src/support/hex.h"
#include "orchestrator/src/support/utf8.h"

namespace tessary::js {

const JsValue& JsValue::null() {
  static const JsValue kNullValue;
  return kNullValue;
}

const JsValue* JsValue::find(std::string_view key) const {
  if (kind_ != kObject) return nullptr;
  // Keys are in order: a binary search, but a short object is read through.
  if (count_ <= 8) {
    for (uint32_t i = 0; i < count_; ++i) {
      if (keys_[i] == key) return u_.kids + i;
    }
    return nullptr;
  }
  // The byte order of std::string_view is also the order close() sorts by; another order in either
  // place would make this miss keys that are present. lower_bound stops at the first key not less
  // than the wanted one, so that key must still be compared.
  const std::string_view* end = keys_ + count_;
  const std::string_view* at = std::lower_bound(keys_, end, key);
  return at != end && *at == key ? u_.kids + (at - keys_) : nullptr;
}

class JsTree::Reader {
 public:
  Reader(JsTree& tree, std::string_view text) : tree_(tree), at_(text.data()), end_(text.data() + text.size()) {}

  // Succeeds only when one value fills the text. The outer loop reads the start of a value, the
  // inner loop deals with what follows a finished one. In `[1,[2]]`, 1 is stored and the comma
  // leads back out; after 2 is stored, its `]` makes `[2]` the finished value, which is stored in
  // the outer frame before the last `]` closes that too.
  bool read() {
    JsValue value;
    for (;;) {
      skip_space();
      if (at_ == end_) return false;
      const char c = *at_;
      if (c == '{' || c == '[') {
        ++at_;
        // The frame keeps indexes and not pointers, since the scratch vectors may reallocate while
        // members are added.
        frames_.push_back(Frame{c == '{', values_.size(), keys_.size()});
        skip_space();
        if (at_ != end_ && *at_ == (c == '{' ? '}' : ']')) {
          ++at_;
          value = close();
        } else {
          if (c == '{' && !key()) return false;
          continue;
        }
      } else if (!scalar(value)) {
        return false;
      }
      // A value is complete: the root, or a member of the innermost container,
      // after which come more members or the containers' ends.
      for (;;) {
        if (frames_.empty()) {
          skip_space();
          if (at_ != end_) return false;
          root_ = value;
          return true;
        }
        values_.push_back(value);
        skip_space();
        if (at_ == end_) return false;
        const bool object = frames_.back().object;
        if (*at_ == ',') {
          ++at_;
          // An object's next key is read here, so a trailing comma fails at `}`. In an array it
          // fails when the outer loop tries to read `]` as a value.
          if (object && (skip_space(), !key())) return false;
          break;
        }
        if (*at_ != (object ? '}' : ']')) return false;
        ++at_;
        value = close();
      }
    }
  }

  JsValue root_;

 private:
  struct Frame {
    bool object;
    size_t values, keys;  // where its members start in the scratch lists
  };

  void skip_space() {
    while (at_ != end_ && (*at_ == ' ' || *at_ == '\n' || *at_ == '\r' || *at_ == '\t')) ++at_;
  }

  // An object's key and the colon after it.
  bool key() {
    if (at_ == end_ || *at_ != '"') return false;
    std::string_view k;
    if (!string(k)) return false;
    keys_.push_back(k);
    skip_space();
    if (at_ == end_ || *at_ != ':') return false;
    ++at_;
    return true;
  }

  // The innermost container, its members moved into a block of the tree.
  JsValue close() {
    const Frame frame = frames_.back();
    frames_.pop_back();
    const size_t count = values_.size() - frame.values;
    JsValue out;
    out.kind_ = frame.object ? JsValue::kObject : JsValue::kArray;
    // An empty container added nothing to the scratch lists, so there is nothing to move or trim.
    if (count == 0) {
      return out;
    }
    size_t kept = count;
    if (!frame.object) {
      JsValue* block = tree_.values_.take(count);
      std::copy(values_.begin() + static_cast<std::ptrdiff_t>(frame.values), values_.end(), block);
      out.u_.kids = block;
    } else {
      // In key order, the later of two equal keys kept.
      order_.resize(count);
      for (size_t i = 0; i < count; ++i) order_[i] = static_cast<uint32_t>(i);
      const std::string_view* k = keys_.data() + frame.keys;
      // Objects are small: an insertion sort, stable and without allocation.
      for (size_t i = 1; i < count; ++i) {
        const uint32_t moving = order_[i];
        size_t j = i;
        for (; j > 0 && k[moving] < k[order_[j - 1]]; --j) order_[j] = order_[j - 1];
        order_[j] = moving;
      }
      // Equal keys are now neighbours and still in text order, so dropping all but the last of a
      // run keeps the later one. For the keys b, a, b the sorted order is 1, 0, 2; index 0 is
      // skipped, and 1 and 2 remain: a and the second b.
      kept = 0;
      for (size_t i = 0; i < count; ++i) {
        if (i + 1 < count && k[order_[i + 1]] == k[order_[i]]) continue;
        order_[kept++] = order_[i];
      }
      JsValue* block = tree_.values_.take(kept);
      std::string_view* names = tree_.keys_.take(kept);
      for (size_t i = 0; i < kept; ++i) {
        names[i] = k[order_[i]];
        block[i] = values_[frame.values + order_[i]];
      }
      out.keys_ = names;
      out.u_.kids = block;
      keys_.resize(frame.keys);
    }
    // With these members gone, the enclosing container's own members end the list again, ready for
    // this value to be pushed after them.
    values_.resize(frame.values);
    out.count_ = static_cast<uint32_t>(kept);
    return out;
  }

  bool scalar(JsValue& out) {
    // The caller reuses one JsValue, so what the previous value left is cleared. The null case
    // depends on it, as it sets nothing itself.
    out = JsValue();
    switch (*at_) {
      case '"': {
        std::string_view s;
        if (!string(s)) return false;
        out.kind_ = JsValue::kString;
        out.u_.str = s.data();
        out.count_ = static_cast<uint32_t>(s.size());
        return true;
      }
      case 't':
        out.kind_ = JsValue::kBool;
        out.u_.flag = true;
        return word("true");
      case 'f':
        out.kind_ = JsValue::kBool;
        out.u_.flag = false;
        return word("false");
      case 'n':
        return word("null");
      default:
        return number(out);
    }
  }

  bool word(std::string_view w) {
    if (static_cast<size_t>(end_ - at_) < w.size() || std::memcmp(at_, w.data(), w.size()) != 0) return false;
    at_ += w.size();
    return true;
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(JsValue& out) {
    const char* start = at_;
    const bool negative = at_ != end_ && *at_ == '-';
    if (negative) ++at_;
    if (at_ == end_ || !digit(*at_)) return false;
    // A leading zero ends the digits. In `01` the 1 is left over, and read() refuses it because it
    // is no comma, no closing bracket and not the end.
    if (*at_ == '0') {
      ++at_;
    } else {
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    bool integral = true;
    if (at_ != end_ && *at_ == '.') {
      integral = false;
      ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      integral = false;
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !digit(*at_)) return false;
      while (at_ != end_ && digit(*at_)) ++at_;
    }
    if (integral) {
      // Integers that fit 64 bits (unsigned ones too, as they are read as
      // integers and taken as signed) stay integers.
      uint64_t magnitude = 0;
      bool fits = true;
      for (const char* p = start + (negative ? 1 : 0); p != at_; ++p) {
        const uint64_t d = static_cast<uint64_t>(*p - '0');
        // Tested before multiplying, because magnitude * 10 + d would wrap silently. A number that
        // does not fit is read as a double below.
        if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10) {
          fits = false;
          break;
        }
        magnitude = magnitude * 10 + d;
      }
      if (fits && negative && magnitude > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + 1) fits = false;
      if (fits) {
        out.kind_ = JsValue::kInt;
        // Negating as unsigned covers the lowest value: for -9223372036854775808 the magnitude
        // 2^63 negates to itself and converts to the smallest int64_t. A positive value above the
        // signed range wraps, so 18446744073709551615 is stored as -1.
        out.u_.integer = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
        return true;
      }
    }
    out.kind_ = JsValue::kDouble;
    out.u_.number = std::strtod(std::string(start, at_).c_str(), nullptr);
    return true;
  }

  // The length of the valid UTF-8 sequence at `p` (a lead byte >= 0x80), or 0.
  size_t utf8_sequence(const unsigned char* p) const {
    const size_t left = static_cast<size_t>(reinterpret_cast<const unsigned char*>(end_) - p);
    const unsigned char c = p[0];
    auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i < left && p[i] >= lo && p[i] <= hi;
    };
    // The narrowed ranges for the second byte refuse overlong forms (after E0 and F0), encoded
    // surrogates (after ED) and code points above U+10FFFF (after F4). C0, C1 and F5 to FF match
    // no case and give 0.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
  }

  // The code unit of the "\uXXXX" escape at `p`, or -1.
  long escape_unit(const char* p) const {
    if (end_ - p < 6 || p[0] != '\\' || p[1] != 'u') return -1;
    long v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = support::hex_value(p[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return v;
  }

  // A string at the opening quote: a view into the text, or into a decoded
  // copy when it holds escapes.
  bool string(std::string_view& out) {
    ++at_;
    const char* start = at_;
    std::string* decoded = nullptr;
    const char* copied = start;  // the text from here on is not yet in `decoded`
    while (at_ != end_) {
      const unsigned char c = static_cast<unsigned char>(*at_);
      if (c == '"') break;
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(at_));
        if (n == 0) return false;
        at_ += n;
        continue;
      }
      if (c != '\\') {
        ++at_;
        continue;
      }
      // Made at the first escape only. `decoded_` is a deque, whose emplace_back leaves earlier
      // strings in place, so views handed out before stay valid.
      if (!decoded) decoded = &tree_.decoded_.emplace_back();
      decoded->append(copied, at_);
      if (end_ - at_ < 2) return false;
      const char e = at_[1];
      switch (e) {
        case '"': case '\\': case '/': *decoded += e; at_ += 2; break;
        case 'b': *decoded += '\b'; at_ += 2; break;
        case 'f': *decoded += '\f'; at_ += 2; break;
        case 'n': *decoded += '\n'; at_ += 2; break;
        case 'r': *decoded += '\r'; at_ += 2; break;
        case 't': *decoded += '\t'; at_ += 2; break;
        case 'u': {
          const long unit = escape_unit(at_);
          if (unit < 0) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            const long low = escape_unit(at_ + 6);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              support::append_utf8(*decoded, 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                                        (static_cast<uint32_t>(low) - 0xDC00));
              at_ += 12;
              break;
            }
          }
          support::append_utf8(*decoded, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : static_cast<uint32_t>(unit));
          at_ += 6;
          break;
        }
        default:
          return false;
      }
      copied = at_;
    }
    if (at_ == end_) return false;
    if (decoded) {
      decoded->append(copied, at_);
      out = *decoded;
    } else {
      out = std::string_view(start, static_cast<size_t>(at_ - start));
    }
    ++at_;
    return true;
  }

  JsTree& tree_;
  const char* at_;
  const char* end_;
  std::vector<Frame> frames_;
  std::vector<JsValue> values_;        // members of the open containers
  std::vector<std::string_view> keys_;  // keys of the open objects' members
  std::vector<uint32_t> order_;
};

std::optional<JsTree> JsTree::parse(std::string_view text) {
  JsTree tree;
  Reader reader(tree, text);
  if (!reader.read()) return std::nullopt;
  // The root lives in an arena slot like the other values, so root_ still points at it after the
  // tree is moved into the result.
  JsValue* root = tree.values_.take(1);
  *root = reader.root_;
  tree.root_ = root;
  return tree;
}

}  // namespace tessary::js
