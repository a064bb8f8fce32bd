/*
 * Writes a rule as one byte string, head first and then the body in its order, and hashes that
 * with BLAKE3. One Encoder serves the whole rule, because the variable numbers given in the head
 * must carry over to the body. Tags, counts and text lengths mark where each part begins and ends.
 */
#include "derive/rule_hash.h"

#include <cstdint>
#include <map>

#include "blake3_hash.h"

namespace quor::derive {

namespace {

void put_u64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The length in front keeps neighbouring texts apart: "ab", "c" and "a", "bc" encode differently.
void put_text(std::string& out, std::string_view text) {
  put_u64(out, text.size());
  out.append(text);
}

class Encoder {
 public:
  void atom(const datalog::Atom& a) {
    put_text(out_, a.predicate);
    put_u64(out_, a.args.size());
    for (const datalog::Term& t : a.args) term(t);
  }
  void literal(const datalog::Literal& l) {
    out_.push_back(l.is_negative() ? '\x11' : '\x10');
    atom(l.atom);
  }
  void count(uint64_t n) { put_u64(out_, n); }
  const std::string& bytes() const { return out_; }

 private:
  void term(const datalog::Term& t) {
    switch (t.kind) {
      case datalog::Term::Kind::Var: {
        // The size is read before the insertion, so a new name gets the next number and a known
        // one keeps its own: p(X, Y) :- q(Y, X) writes 0, 1, 1, 0.
        auto [it, fresh] = numbers_.try_emplace(t.text, static_cast<int32_t>(numbers_.size()));
        (void)fresh;
        out_.push_back('\x01');
        const auto n = static_cast<uint32_t>(it->second);
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
        break;
      }
      case datalog::Term::Kind::Const:
        out_.push_back('\x02');
        put_text(out_, t.text);
        break;
      case datalog::Term::Kind::Wildcard: out_.push_back('\x03'); break;
      case datalog::Term::Kind::Lit:
        out_.push_back('\x04');
        put_text(out_, datalog::fmt_to_string(t.value));
        break;
    }
  }

  std::string out_;
  std::map<std::string, int32_t> numbers_;
};

}  // namespace

std::string rule_source_hash(const datalog::Rule& rule) {
  Encoder e;
  e.atom(rule.head);
  e.count(rule.body.size());
  for (const datalog::Literal& l : rule.body) e.literal(l);
  return blake3::hex(blake3::hash(e.bytes()));
}

}  // namespace quor::derive
