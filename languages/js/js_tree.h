// The front-end's TypeScript-ESTree JSON read in one pass into a compact,
// read-only tree for the analyzer. A general JSON document model spent
// about half of the analyzer's time building and freeing a tree of maps and
// strings; here every container's members lie side by side in blocks owned
// by the tree, and texts are views into the parsed text (decoded into
// storage of the tree only where they hold escapes).
//
// It reads as the document model read: an object's members in key order
// (the later of two equal keys kept), integers that fit 64 bits as
// integers, other numbers as doubles, strict JSON only (valid UTF-8, no raw
// control characters, nothing after the value), and a "\uXXXX" escape of a
// lone UTF-16 surrogate, which the front-ends write for such strings of
// JavaScript, as U+FFFD. Nesting is read without recursion.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessary::js {

class JsTree;

// One value of the tree. Iterating an array gives its elements, an object
// its member values in key order, null nothing and any other value itself
// (as the document model did).
class JsValue {
 public:
  enum Kind : uint8_t { kNull, kBool, kInt, kDouble, kString, kArray, kObject };

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == kNull; }
  bool is_boolean() const { return kind_ == kBool; }
  bool is_number() const { return kind_ == kInt || kind_ == kDouble; }
  bool is_number_integer() const { return kind_ == kInt; }
  bool is_string() const { return kind_ == kString; }
  bool is_array() const { return kind_ == kArray; }
  bool is_object() const { return kind_ == kObject; }

  bool flag() const { return kind_ == kBool && u_.flag; }
  int64_t integer() const { return kind_ == kInt ? u_.integer : 0; }
  double number() const { return kind_ == kDouble ? u_.number : kind_ == kInt ? static_cast<double>(u_.integer) : 0; }
  // The text of a string, or empty.
  std::string_view text() const { return kind_ == kString ? std::string_view(u_.str, count_) : std::string_view(); }

  // Containers: their member count; null: 0; any other value: 1.
  size_t size() const { return is_array() || is_object() ? count_ : is_null() ? 0 : 1; }
  bool empty() const { return size() == 0; }
  // Element i of an array (or member value i of an object).
  const JsValue& operator[](size_t i) const { return begin()[i]; }
  const JsValue* begin() const { return is_array() || is_object() ? u_.kids : is_null() ? this + 1 : this; }
  const JsValue* end() const { return is_array() || is_object() ? u_.kids + count_ : this + 1; }

  // The member `key` of an object, or null.
  const JsValue* find(std::string_view key) const;

  // An object's members as (key, value), in key order.
  struct Member {
    std::string_view key;
    const JsValue& value;
  };
  class Members {
   public:
    class iterator {
     public:
      iterator(const std::string_view* key, const JsValue* value) : key_(key), value_(value) {}
      Member operator*() const { return Member{*key_, *value_}; }
      iterator& operator++() {
        ++key_;
        ++value_;
        return *this;
      }
      bool operator!=(const iterator& other) const { return value_ != other.value_; }

     private:
      const std::string_view* key_;
      const JsValue* value_;
    };
    iterator begin() const { return {keys_, values_}; }
    iterator end() const { return {keys_ + count_, values_ + count_}; }

   private:
    friend class JsValue;
    Members(const std::string_view* keys, const JsValue* values, size_t count)
        : keys_(keys), values_(values), count_(count) {}
    const std::string_view* keys_;
    const JsValue* values_;
    size_t count_;
  };
  Members items() const {
    return is_object() ? Members(keys_, u_.kids, count_) : Members(nullptr, nullptr, 0);
  }

  // The null value every absent member reads as.
  static const JsValue& null();

 private:
  friend class JsTree;
  Kind kind_ = kNull;
  uint32_t count_ = 0;  // string length, or container member count
  union {
    bool flag;
    int64_t integer;
    double number;
    const char* str;
    const JsValue* kids;
  } u_{};
  const std::string_view* keys_ = nullptr;  // objects: the members' keys, side by side with the values
};

// A parsed document. Not copyable (values point into it); movable.
class JsTree {
 public:
  // The parsed `text`, or nothing when it is not one strict JSON value.
  // The tree's texts are views into `text`, which must outlive the tree.
  static std::optional<JsTree> parse(std::string_view text);

  JsTree(JsTree&&) = default;
  JsTree& operator=(JsTree&&) = default;
  JsTree(const JsTree&) = delete;
  JsTree& operator=(const JsTree&) = delete;

  const JsValue& root() const { return *root_; }

 private:
  JsTree() = default;
  class Reader;

  // Runs of `count` side-by-side slots, carved out of chunks that double
  // in size (a small file's tree takes little room).
  template <typename T>
  class Arena {
   public:
    T* take(size_t count) {
      if (count > left_) {
        chunk_ = std::min<size_t>(chunk_ * 2, kLargestChunk);
        const size_t size = std::max<size_t>(count, chunk_);
        chunks_.push_back(std::make_unique<T[]>(size));
        next_ = chunks_.back().get();
        left_ = size;
      }
      T* out = next_;
      next_ += count;
      left_ -= count;
      return out;
    }

   private:
    static constexpr size_t kLargestChunk = 1 << 16;
    std::vector<std::unique_ptr<T[]>> chunks_;
    T* next_ = nullptr;
    size_t left_ = 0;
    size_t chunk_ = 128;
  };

  std::deque<std::string> decoded_;  // texts that held escapes
  Arena<JsValue> values_;              // containers' members
  Arena<std::string_view> keys_;       // objects' keys
  const JsValue* root_ = nullptr;
};

// The member `key` of an object node, or null (also for a node that is no object).
inline const JsValue& field(const JsValue& node, std::string_view key) {
  const JsValue* v = node.find(key);
  return v ? *v : JsValue::null();
}
// The node's "type" text, or empty. The view lives as long as the tree.
inline std::string_view type_of(const JsValue& node) { return field(node, "type").text(); }
// The text of a string value, or empty.
inline std::string text_of(const JsValue& value) { return std::string(value.text()); }

}  // namespace tessary::js
