// Converter: the grammar's concrete syntax tree of one Python module to the
// JSON syntax tree (statements, expressions, arguments, comprehensions,
// patterns), over a JsonDoc.
//
// The grammar accepts more than Python 3 does (Python 2 print and exec
// statements, the <> operator, any expression as an assignment target,
// literals Python rejects, ...). The conversion is where the rest of
// Python's syntax rules are checked: a tree that has no Python reading
// stops the conversion with a SyntaxFailure at the offending byte, so no
// tree is produced for a file Python would reject.
//
// Internal to python_parser: one Converter per conversion, used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "python_parser/json_doc.h"
#include "python_parser/literals.h"
#include "python_parser/span.h"
#include "python_parser/syntax.h"

namespace tessary::python_parser {

// A syntax error found while converting: a description and a byte offset.
struct SyntaxFailure : std::exception {
  SyntaxFailure(std::string text, uint32_t at) : description(std::move(text)), offset(at) {}
  const char* what() const noexcept override { return description.c_str(); }
  std::string description;
  uint32_t offset;
};

// Thrown when the grammar read a statement starting with the name "type"
// as a type alias statement (see misread_type_statements): the module is
// parsed again with that word read as a name.
struct MisreadTypeStatement : std::exception {
  explicit MisreadTypeStatement(uint32_t at) : offset(at) {}
  const char* what() const noexcept override { return "type statement misread"; }
  uint32_t offset;  // of the statement
};

// The expression context of a target or a read.
enum class Ctx { kLoad, kStore, kDel };

// The names of operators and contexts.
std::string_view operator_name(std::string_view token);  // "+" or "+=" -> "Add"; empty when unknown
std::string_view cmpop_name(std::string_view token);     // "not in" -> "NotIn"; empty when unknown
std::string_view expr_context_name(Ctx ctx);

class Converter {
 public:
  // Nesting of statements, expressions and patterns beyond which a module is
  // refused, as Python refuses it ("too many nested levels"): Python's own
  // parser gives up at about 3000 levels of syntax.
  static constexpr int kMaxDepth = 3000;

  Converter(std::string_view source, const LineStarts& line_starts, JsonDoc& doc, TSNode root);

  // The Module object of the tree's root.
  JsonRef module_to_json(TSNode root);

  // Statements (convert_statements.cc).
  JsonRef stmts_to_json(const Child& block);
  JsonRef stmt_to_json(const Child& stmt);

  // Expressions (convert_expressions.cc).
  JsonRef expr_to_json(const Child& expr, Ctx ctx = Ctx::kLoad);
  JsonRef target_to_json(const Child& target, Ctx ctx);
  JsonRef type_expr_to_json(const Child& type);
  // A chain of binary operators (or of | between annotations) as nested
  // BinOp objects grouped by Python's precedence.
  JsonRef binary_chain_to_json(const Child& chain);
  // An item where a starred expression may stand: the items of tuple,
  // list and set displays, subscripts and positional call arguments.
  JsonRef item_to_json(const Child& item);

  // Arguments, keywords, comprehensions, patterns (convert_records.cc).
  JsonRef arguments_to_json(const Child* parameters);
  void call_arguments_to_json(const Child& argument_list, JsonRef& args, JsonRef& keywords);
  JsonRef comprehensions_to_json(const Kids& kids, size_t first_clause);
  JsonRef pattern_to_json(const Child& pattern);
  // A pattern of a sequence, where a star capture may stand.
  JsonRef sequence_pattern_to_json(const Child& pattern);
  JsonRef type_params_to_json(const Child* type_parameter);

  // Strings (convert_strings.cc).
  JsonRef string_to_json(const Child& string);

  // Shared pieces (converter.cc).
  [[noreturn]] void fail(std::string description, uint32_t offset) const;
  std::string_view text(TSNode node) const;
  std::string_view text(uint32_t start, uint32_t end) const { return source_.substr(start, end - start); }
  Child child_of(TSNode node) const;
  void read(TSNode node, Kids& out) { reader_.read(node, out); }
  JsonRef identifier(const Child& name);
  JsonRef node(std::string_view type, uint32_t start, uint32_t end, std::initializer_list<JsonMember> fields);
  JsonRef record(std::string_view type, std::initializer_list<JsonMember> fields);
  JsonRef str(std::string_view static_text) { return doc_.view(static_text); }
  JsonRef null() const { return doc_.null_value(); }
  JsonDoc& doc() { return doc_; }

  // Runs `convert` one nesting level deeper: refuses the module past
  // kMaxDepth, and moves the rest of a deep subtree onto a thread with a
  // large stack of its own so that deep nesting cannot exhaust the
  // caller's stack.
  template <class F>
  JsonRef nested(uint32_t offset, F&& convert) {
    DepthGuard guard(*this, offset);
    if (depth_ == kDeepStackDepth && !on_deep_stack_) {
      JsonRef result;
      on_deep_stack_ = true;
      run_on_deep_stack([&] { result = convert(); });
      on_deep_stack_ = false;
      return result;
    }
    return convert();
  }

  // End of the last statement converted: a compound statement ends where
  // its last nested statement ends.
  uint32_t last_stmt_end() const { return last_stmt_end_; }
  void set_last_stmt_end(uint32_t end) { last_stmt_end_ = end; }

 private:
  static constexpr int kDeepStackDepth = 100;

  struct DepthGuard {
    DepthGuard(Converter& c, uint32_t offset) : converter(c) {
      if (++converter.depth_ > kMaxDepth) {
        --converter.depth_;
        converter.fail("too many nested levels", offset);
      }
    }
    ~DepthGuard() { --converter.depth_; }
    Converter& converter;
  };

  template <class F>
  void run_on_deep_stack(F&& fn) {
    struct Task {
      F* fn;
      std::exception_ptr error;
    } task{&fn, nullptr};
    run_on_deep_stack_impl(
        [](void* arg) {
          auto* t = static_cast<Task*>(arg);
          try {
            (*t->fn)();
          } catch (...) {
            t->error = std::current_exception();
          }
        },
        &task);
    if (task.error) std::rethrow_exception(task.error);
  }
  static void run_on_deep_stack_impl(void (*fn)(void*), void* arg);

  std::string_view source_;
  const LineStarts& line_starts_;
  JsonDoc& doc_;
  ChildReader reader_;
  int depth_ = 0;
  bool on_deep_stack_ = false;
  // A starred operand that the grammar bound tighter than the call,
  // attribute or subscript after it (`*a.b()` read as `(*a.b)()`): read
  // as its operand while item_to_json converts the whole as starred.
  // The nodes of that chain start at the star in the grammar's tree, and
  // at the operand after it in Python's.
  TSNode unsplat_{};
  uint32_t unsplat_star_ = 0;
  uint32_t unsplat_operand_ = 0;
  uint32_t last_stmt_end_ = 0;
};

}  // namespace tessary::python_parser
