/*
 * Parses JSON syntax trees with one forward cursor and no recursion. The two entry points move the
 * text to the heap and run a Reader over it, which collects nodes in document order and then
 * copies them breadth-first into the tree. Node texts and tokens are views into that heap text or
 * into decoded_, so both must live as long as the nodes. Failures travel up as false and end as an
 * empty optional.
 */
#include "languages/common/compact_tree.h"

#include <cstring>

#include "orchestrator/src/support/utf8.h"

namespace tessary::lang {

// One pass over the text. Nodes are first collected in document order with
// their parent; the children of each are then laid side by side.
class CompactTree::Reader {
 public:
  Reader(CompactTree& tree, std::string_view text) : tree_(tree), p_(text.data()), end_(text.data() + text.size()) {}

  // Takes the members in whatever order they come and checks only at the end that both needed ones
  // were seen.
  bool request(std::string* error) {
    if (!expect('{')) return fail(error, "not a JSON object");
    ws();
    if (peek() == '}') return fail(error, "\"ast\" is missing");
    bool have_file = false, have_tree = false;
    while (true) {
      std::string_view key;
      if (!string(key) || !expect(':')) return fail(error, "not a JSON object");
      ws();
      // A "file" or "ast" of the wrong kind falls through to skip_value() and is reported after
      // the loop, just like a missing one.
      if (key == "file" && peek() == '"') {
        std::string_view file;
        if (!string(file)) return fail(error, "not a JSON object");
        tree_.file_ = std::string(file);
        have_file = true;
      } else if (key == "ast" && peek() == '{') {
        if (!tree()) return fail(error, "\"ast\" is not a syntax tree");
        have_tree = true;
      } else if (!skip_value()) {
        return fail(error, "not a JSON object");
      }
      ws();
      if (peek() == ',') {
        ++p_;
        continue;
      }
      if (!expect('}')) return fail(error, "not a JSON object");
      break;
    }
    if (!have_file) return fail(error, "\"file\" is not a string");
    if (!have_tree) return fail(error, "\"ast\" is not a syntax tree");
    return true;
  }

  // tree() steps over its first character unchecked, so the '{' has to be confirmed here.
  bool bare_tree(std::string* error) {
    ws();
    if (peek() != '{' || !tree()) return fail(error, "not a syntax tree");
    return true;
  }

 private:
  // The root's parent. lay_out() counts children from index 1 on, so this is not used as an index
  // for the root.
  static constexpr uint32_t kNone = UINT32_MAX;

  // Tokens are held as a range of indices, since tokens_ may reallocate while the tree is still
  // being read; lay_out() turns them into pointers.
  struct Temp {
    TreeNode node;
    uint32_t parent = kNone;
    uint32_t token_begin = 0, token_count = 0;
  };

  // Returns false so that callers can return its result directly; a null `error` just drops the
  // message.
  static bool fail(std::string* error, const char* what) {
    if (error) *error = std::string("invalid request: ") + what;
    return false;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  // The '\0' given at the end equals none of the characters callers look for, so they need no
  // bounds check of their own.
  char peek() const { return p_ < end_ ? *p_ : '\0'; }
  // Blanks are consumed even when the character does not match; the mismatching character itself
  // stays.
  bool expect(char c) {
    ws();
    if (p_ < end_ && *p_ == c) {
      ++p_;
      return true;
    }
    return false;
  }


  // Looks ahead without moving the cursor. On false, `out` may hold a partial value.
  bool hex4(const char* at, uint32_t& out) const {
    if (end_ - at < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = at[i];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }

  // A string at the cursor: viewed in place, or decoded when it holds escapes
  // (a lone UTF-16 surrogate reads as U+FFFD).
  bool string(std::string_view& out) {
    ws();
    if (peek() != '"') return false;
    const char* start = ++p_;
    const char* q = start;
    while (q < end_ && *q != '"' && *q != '\\') ++q;
    if (q >= end_) return false;
    if (*q == '"') {
      out = std::string_view(start, static_cast<size_t>(q - start));
      p_ = q + 1;
      return true;
    }
    // The first backslash ends viewing in place: the plain run so far is copied and the rest is
    // decoded behind it.
    std::string decoded(start, static_cast<size_t>(q - start));
    while (q < end_ && *q != '"') {
      if (*q != '\\') {
        decoded.push_back(*q++);
        continue;
      }
      if (++q >= end_) return false;
      switch (*q) {
        case '"': decoded.push_back('"'); break;
        case '\\': decoded.push_back('\\'); break;
        case '/': decoded.push_back('/'); break;
        case 'b': decoded.push_back('\b'); break;
        case 'f': decoded.push_back('\f'); break;
        case 'n': decoded.push_back('\n'); break;
        case 'r': decoded.push_back('\r'); break;
        case 't': decoded.push_back('\t'); break;
        case 'u': {
          uint32_t cp = 0;
          if (!hex4(q + 1, cp)) return false;
          // q now stands on the last hex digit; the shared ++q after the switch steps past it.
          q += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t low = 0;
            if (end_ - q > 6 && q[1] == '\\' && q[2] == 'u' && hex4(q + 3, low) && low >= 0xDC00 && low < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
              q += 6;
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          support::append_utf8(decoded, cp);
          break;
        }
        default: return false;
      }
      ++q;
    }
    if (q >= end_) return false;
    p_ = q + 1;
    // A deque does not move its strings when it grows at the end, so views handed out earlier stay
    // valid. In a vector, short strings would move along with their characters.
    tree_.decoded_.push_back(std::move(decoded));
    out = tree_.decoded_.back();
    return true;
  }

  bool integer(int64_t& out) {
    ws();
    bool negative = false;
    if (peek() == '-') {
      negative = true;
      ++p_;
    }
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') return false;
    int64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      // Once v reaches the limit, further digits are consumed but not added, which keeps the
      // arithmetic from overflowing.
      if (v < (INT64_MAX - 9) / 10) v = v * 10 + (*p_ - '0');
      ++p_;
    }
    // A fraction or exponent is read past (no tree number has one).
    while (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E' || *p_ == '+' || *p_ == '-' ||
                         (*p_ >= '0' && *p_ <= '9'))) {
      ++p_;
    }
    out = negative ? -v : v;
    return true;
  }

  // Skips any JSON value (nesting counted, not recursed). Lenient: the
  // text is the orchestrator's, well-formed; only its extent matters here.
  bool skip_value() {
    ws();
    int depth = 0;
    while (p_ < end_) {
      const char c = *p_;
      if (c == '"') {
        std::string_view ignored;
        // Strings go through string() so that brackets and commas inside them do not count as
        // structure.
        if (!string(ignored)) return false;
        if (depth == 0) return true;
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
        ++p_;
        continue;
      }
      if (c == '}' || c == ']') {
        // A closing bracket at depth 0 belongs to the enclosing value, so there was no value here
        // to skip.
        if (depth == 0) return false;
        ++p_;
        if (--depth == 0) return true;
        continue;
      }
      if (depth == 0) {
        // A bare number or literal runs to the next delimiter, which is left for the caller. An
        // empty run, as in "a":, is an error.
        const char* start = p_;
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ' ' && *p_ != '\n' && *p_ != '\t' &&
               *p_ != '\r') {
          ++p_;
        }
        return p_ > start;
      }
      ++p_;
    }
    return false;
  }

  // The first key of an object just opened ('{' read) is read by the same
  // path as the next ones: '{' then keys; an empty object is closed.
  enum class Step { kEnd, kChildren, kError };

  // Reads members of node `idx` until its object ends or its "c" array has a
  // first element (then the cursor is at that element's '{').
  Step members(uint32_t idx, bool after_value) {
    // `after_value` is false for an object just opened and true on resuming behind a child array,
    // where only a comma or '}' may follow. After a comma a key is required, so a trailing comma
    // fails.
    while (true) {
      ws();
      if (after_value) {
        if (peek() == ',') {
          ++p_;
        } else if (peek() == '}') {
          ++p_;
          return Step::kEnd;
        } else {
          return Step::kError;
        }
      } else if (peek() == '}') {
        ++p_;
        return Step::kEnd;
      }
      after_value = true;
      std::string_view key;
      if (!string(key) || !expect(':')) return Step::kError;
      ws();
      // This reference holds throughout the member, because only open_node() grows temps_ and it
      // is not called from here.
      Temp& t = temps_[idx];
      if (key == "t" || key == "f" || key == "x") {
        std::string_view v;
        if (!string(v)) return Step::kError;
        (key == "t" ? t.node.type : key == "f" ? t.node.field : t.node.text) = v;
      } else if (key == "s") {
        if (!expect('[')) return Step::kError;
        int64_t* slots[4] = {&t.node.line, &t.node.column, &t.node.end_line, &t.node.end_column};
        for (int i = 0; i < 4; ++i) {
          if (i > 0 && !expect(',')) return Step::kError;
          if (!integer(*slots[i])) return Step::kError;
        }
        if (!expect(']')) return Step::kError;
      } else if (key == "k") {
        if (!expect('[')) return Step::kError;
        // The whole "k" array is read before anything else can add tokens, so a node's tokens are
        // contiguous and a start and a count describe them.
        t.token_begin = static_cast<uint32_t>(tree_.tokens_.size());
        ws();
        if (peek() == ']') {
          ++p_;
        } else {
          while (true) {
            std::string_view v;
            if (!string(v)) return Step::kError;
            tree_.tokens_.push_back(v);
            ws();
            if (peek() == ',') {
              ++p_;
              continue;
            }
            if (!expect(']')) return Step::kError;
            break;
          }
        }
        temps_[idx].token_count = static_cast<uint32_t>(tree_.tokens_.size()) - temps_[idx].token_begin;
      } else if (key == "m") {
        // True or a nonzero number sets the flag. For literals the cursor has not moved yet, so
        // skip_value() still reads the word.
        const char c = peek();
        int64_t v = 0;
        if (c == 't') temps_[idx].node.missing = true;
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (!integer(v)) return Step::kError;
          temps_[idx].node.missing = v != 0;
        } else if (!skip_value()) {
          return Step::kError;
        }
      } else if (key == "c") {
        if (!expect('[')) return Step::kError;
        ws();
        if (peek() == ']') {
          ++p_;
          continue;
        }
        if (peek() != '{') return Step::kError;
        // The cursor stays on the child's '{', which open_node() consumes.
        return Step::kChildren;
      } else if (!skip_value()) {
        return Step::kError;
      }
    }
  }

  // The cursor must be on '{'. Growing temps_ invalidates references to its elements, so callers
  // keep the returned index instead.
  uint32_t open_node(uint32_t parent) {
    ++p_;  // '{'
    temps_.push_back(Temp{});
    temps_.back().parent = parent;
    return static_cast<uint32_t>(temps_.size() - 1);
  }

  bool tree() {
    // This stack replaces recursion. For {"c":[{},{}]}, node 0 is pushed and node 1 read; the
    // comma opens node 2 under open.back(), again 0; the ']' pops 0 and members() resumes behind
    // its array, finds '}' and, with the stack empty, the loop ends.
    std::vector<uint32_t> open;  // nodes whose "c" array is being read
    uint32_t idx = open_node(kNone);
    Step step = members(idx, false);
    while (true) {
      if (step == Step::kError) return false;
      if (step == Step::kChildren) {
        open.push_back(idx);
        idx = open_node(idx);
        step = members(idx, false);
        continue;
      }
      if (open.empty()) break;
      ws();
      if (peek() == ',') {
        ++p_;
        ws();
        if (peek() != '{') return false;
        idx = open_node(open.back());
        step = members(idx, false);
        continue;
      }
      if (!expect(']')) return false;
      idx = open.back();
      open.pop_back();
      step = members(idx, true);
    }
    lay_out();
    return true;
  }

  // Breadth-first copy: the children of each node side by side.
  void lay_out() {
    // A counting sort groups the nodes by parent and keeps document order among siblings. With
    // parents 0, 1, 0 for nodes 1 to 3, count is 2, 1, 0, 0, offset is 0, 2, 3, 3, 3 and order is
    // 1, 3, 2.
    const size_t n = temps_.size();
    std::vector<uint32_t> count(n, 0), offset(n + 1, 0);
    for (size_t i = 1; i < n; ++i) ++count[temps_[i].parent];
    for (size_t i = 0; i < n; ++i) offset[i + 1] = offset[i] + count[i];
    std::vector<uint32_t> order(n > 0 ? n - 1 : 0);
    std::vector<uint32_t> fill(offset.begin(), offset.end() - 1);
    for (size_t i = 1; i < n; ++i) order[fill[temps_[i].parent]++] = static_cast<uint32_t>(i);
    std::vector<TreeNode>& out = tree_.nodes_;
    out.clear();
    // Room for all n nodes up front: kids_ points into this vector, and a reallocation during the
    // copy would leave those pointers dangling.
    out.reserve(n);
    std::vector<uint32_t> source;  // temp index of each laid-out node
    source.reserve(n);
    out.push_back(temps_[0].node);
    source.push_back(0);
    // The output doubles as the queue: its size grows as children are appended, and the loop ends
    // once every node has been visited.
    for (size_t i = 0; i < out.size(); ++i) {
      const uint32_t t = source[i];
      const size_t first = out.size();
      for (uint32_t j = offset[t]; j < offset[t + 1]; ++j) {
        out.push_back(temps_[order[j]].node);
        source.push_back(order[j]);
      }
      // For a leaf, `first` may equal out.size(), so the element is addressed only when there are
      // children.
      out[i].kids_ = count[t] ? &out[first] : nullptr;
      out[i].kid_count_ = count[t];
      out[i].tokens_ = temps_[t].token_count ? &tree_.tokens_[temps_[t].token_begin] : nullptr;
      out[i].token_count_ = temps_[t].token_count;
    }
  }

  CompactTree& tree_;
  const char* p_;
  const char* end_;
  // In document order, so a parent comes before its children.
  std::vector<Temp> temps_;
};

std::optional<CompactTree> CompactTree::parse_request(std::string text, std::string* error) {
  CompactTree tree;
  // The string object lives on the heap so that moving the CompactTree leaves its characters in
  // place; a short string held inline would move and break the views. It must be set before the
  // Reader takes pointers into it.
  tree.text_ = std::make_unique<std::string>(std::move(text));
  Reader reader(tree, *tree.text_);
  if (!reader.request(error)) return std::nullopt;
  return tree;
}

std::optional<CompactTree> CompactTree::parse_tree(std::string text, std::string* error) {
  CompactTree tree;
  tree.text_ = std::make_unique<std::string>(std::move(text));
  Reader reader(tree, *tree.text_);
  if (!reader.bare_tree(error)) return std::nullopt;
  return tree;
}

}  // namespace tessary::lang
