// Statements and expressions: value nodes (literals, references, property
// accesses, closures), branches with their scopes, and the helpers that name
// the node an expression stands for.
#include <string>

#include "analyzer/entity_id.h"
#include "rust_analyzer/literal_text.h"
#include "rust_analyzer/rust_visitor.h"
#include "rust_analyzer/stack_growth.h"

namespace tessary::rust_analyzer {

using analyzer::GraphEdge;
using analyzer::GraphNode;
using nlohmann::json;

namespace {

// Walks Rust statements and expressions and turns them into graph nodes and edges. Control enters
// through walk_statements or visit_expr, which picks a visitor by syntax kind and recurses into
// the operands. The visitors create nodes, while expr_node_id creates nothing and only works out
// which node an expression stands for, so that an edge can point at it. Both sides must therefore
// agree on node type, name and anchor position. Bodies of `if`, loops and match arms are walked
// between push_scope and pop_scope, which have to stay paired. Names that cannot be linked on the
// spot are queued as pending references.
bool is_item_kind(SyntaxKind kind) {
  switch (kind) {
    case SyntaxKind::kFunctionItem:
    case SyntaxKind::kFunctionSignatureItem:
    case SyntaxKind::kConstItem:
    case SyntaxKind::kStaticItem:
    case SyntaxKind::kStructItem:
    case SyntaxKind::kUnionItem:
    case SyntaxKind::kEnumItem:
    case SyntaxKind::kTraitItem:
    case SyntaxKind::kImplItem:
    case SyntaxKind::kModItem:
    case SyntaxKind::kTypeItem:
    case SyntaxKind::kForeignModItem:
    case SyntaxKind::kUseDeclaration:
      return true;
    default:
      return false;
  }
}

// Both visit_expr_inner, which creates LITERAL nodes, and expr_node_id, which names them, test
// with this function, so a kind added here takes effect on both sides. It also needs a case in
// literal_text unless its raw token will do as a name.
bool is_literal_kind(SyntaxKind kind) {
  switch (kind) {
    case SyntaxKind::kStringLiteral:
    case SyntaxKind::kRawStringLiteral:
    case SyntaxKind::kCharLiteral:
    case SyntaxKind::kIntegerLiteral:
    case SyntaxKind::kFloatLiteral:
    case SyntaxKind::kBooleanLiteral:
      return true;
    default:
      return false;
  }
}

// The operand of an expression that wraps exactly one: parentheses,
// unary operators, `?`, `.await`.
bool is_wrapper_kind(SyntaxKind kind) {
  // A reference expression is left out because `&mut x` has a second named child, the `mut`, and
  // callers take the first named child as the operand. expr_node_id goes through its value field
  // instead.
  switch (kind) {
    case SyntaxKind::kParenthesizedExpression:
    case SyntaxKind::kUnaryExpression:
    case SyntaxKind::kTryExpression:
    case SyntaxKind::kAwaitExpression:
      return true;
    default:
      return false;
  }
}

}  // namespace

// The result is both the node's name and part of its id, so visit_expr_inner and expr_node_id have
// to get it from here to arrive at the same id.
std::string RustVisitor::literal_text(TSNode literal) {
  const std::string_view token = text(literal);
  switch (kind(literal)) {
    case SyntaxKind::kStringLiteral:
    case SyntaxKind::kRawStringLiteral:
      return string_literal_text(token);
    case SyntaxKind::kCharLiteral:
      return char_literal_text(token);
    case SyntaxKind::kIntegerLiteral:
      return integer_literal_text(token);
    case SyntaxKind::kFloatLiteral:
      return float_literal_text(token);
    // Booleans end up here; their token already is the name.
    default:
      return std::string(token);
  }
}

// visit_expr_inner asks this before its switch, so an expression accepted here becomes a REFERENCE
// and never reaches the cases below it.
bool RustVisitor::is_path_expr(TSNode expr) {
  switch (kind(expr)) {
    case SyntaxKind::kIdentifier:
    case SyntaxKind::kScopedIdentifier:
    case SyntaxKind::kSelf:
    case SyntaxKind::kSuper:
    case SyntaxKind::kCrate:
    case SyntaxKind::kMetavariable:
      return true;
    case SyntaxKind::kGenericFunction: {
      // foo::<T> is a path; x.m::<T> is a method name.
      const std::optional<TSNode> function = field(expr, Field::kFunction);
      return function && kind(*function) != SyntaxKind::kFieldExpression;
    }
    default:
      return false;
  }
}

// Finds the token whose position stands for the whole path: the last name. For `a::b::<T>` the
// loop first unwraps the generic function to `a::b`, then returns `b`. A single name is its own
// anchor, and the result is empty only when the tree lacks an expected field.
std::optional<TSNode> RustVisitor::path_anchor(TSNode path) {
  TSNode current = path;
  for (;;) {
    switch (kind(current)) {
      case SyntaxKind::kScopedIdentifier: {
        const std::optional<TSNode> name = field(current, Field::kName);
        if (!name) return std::nullopt;
        return name;
      }
      case SyntaxKind::kGenericFunction: {
        const std::optional<TSNode> function = field(current, Field::kFunction);
        if (!function) return std::nullopt;
        current = *function;
        continue;
      }
      default:
        return current;
    }
  }
}

// Gives a short label, not the full source. A path keeps its path text, a field access gives only
// its last member, so `self.a.b` becomes "b", and other expressions share the placeholder
// "<expr>".
std::string RustVisitor::expr_text(TSNode expr) {
  if (is_path_expr(expr)) return path_text(expr);
  if (kind(expr) == SyntaxKind::kFieldExpression) {
    if (const std::optional<TSNode> member = field(expr, Field::kField)) return std::string(text(*member));
  }
  return "<expr>";
}

void RustVisitor::walk_statements(TSNode block) {
  // Blocks nest as deeply as the source does, so each level checks the stack before it recurses.
  grow_stack_if_needed([&] {
    Children statements;
    list_children(block, statements);
    for (const Child& statement : statements) {
      // Braces and semicolons are unnamed nodes and carry nothing to visit.
      if (!ts_node_is_named(statement.node)) continue;
      switch (statement.kind) {
        case SyntaxKind::kLetDeclaration:
          visit_local(statement.node);
          break;
        case SyntaxKind::kExpressionStatement: {
          Children inner;
          list_children(statement.node, inner);
          for (const Child& expr : inner) {
            if (ts_node_is_named(expr.node)) visit_expr(expr.node);
          }
          break;
        }
        case SyntaxKind::kAttributeItem:
          break;
        default:
          // Items may be declared inside a body; they go to the item visitor. What remains is an
          // expression without a statement wrapper, such as the block's tail.
          if (is_item_kind(statement.kind)) {
            visit_item(statement.node);
          } else {
            visit_expr(statement.node);
          }
          break;
      }
    }
  });
}

// Recursive visits go through this wrapper and not straight to visit_expr_inner, so a long chain
// such as `a + b + c + ...` gets a stack check at every level.
void RustVisitor::visit_expr(TSNode expr) {
  grow_stack_if_needed([&] { visit_expr_inner(expr); });
}

void RustVisitor::visit_expr_inner(TSNode expr) {
  const SyntaxKind expr_kind = kind(expr);
  if (is_literal_kind(expr_kind)) {
    const Span at = span(expr);
    std::string name = literal_text(expr);
    // The id is built before the name is moved into the node.
    std::string id = local_id("LITERAL", name, at.start);
    add_node(make_node(std::move(id), "LITERAL", std::move(name), at));
    return;
  }
  if (is_path_expr(expr)) {
    visit_path(expr);
    return;
  }
  switch (expr_kind) {
    case SyntaxKind::kArrayExpression:
    case SyntaxKind::kTupleExpression:
    case SyntaxKind::kAssignmentExpression:
    case SyntaxKind::kCompoundAssignmentExpr:
    case SyntaxKind::kBinaryExpression:
    case SyntaxKind::kIndexExpression:
    case SyntaxKind::kRangeExpression:
    case SyntaxKind::kParenthesizedExpression:
    case SyntaxKind::kUnaryExpression:
    case SyntaxKind::kTryExpression:
    case SyntaxKind::kAwaitExpression:
    case SyntaxKind::kBreakExpression:
    case SyntaxKind::kReturnExpression:
    case SyntaxKind::kYieldExpression:
    case SyntaxKind::kLetChain:
    case SyntaxKind::kExpressionStatement: {
      // Every operand in source order; labels, attributes and the operator
      // tokens create nothing.
      Children operands;
      list_children(expr, operands);
      for (const Child& operand : operands) {
        if (ts_node_is_named(operand.node) && operand.kind != SyntaxKind::kAttributeItem) {
          visit_expr(operand.node);
        }
      }
      return;
    }
    case SyntaxKind::kReferenceExpression:
    case SyntaxKind::kTypeCastExpression:
    case SyntaxKind::kLetCondition:
      // The operand only: not the `mut`, the target type or the pattern.
      if (const std::optional<TSNode> value = field(expr, Field::kValue)) visit_expr(*value);
      return;
    // A bare block gets no SCOPE of its own, unlike the body of an `if` or a loop.
    case SyntaxKind::kBlock:
      walk_statements(expr);
      return;
    case SyntaxKind::kAsyncBlock:
    case SyntaxKind::kConstBlock:
    case SyntaxKind::kTryBlock:
    case SyntaxKind::kUnsafeBlock:
    case SyntaxKind::kGenBlock:
      visit_block_like(expr);
      return;
    // Only the values are visited. The struct's type name and the field names before a colon
    // create no nodes, so `S { a: x, ..y }` yields references to x and y.
    case SyntaxKind::kStructExpression: {
      const std::optional<TSNode> body = field(expr, Field::kBody);
      if (!body) return;
      Children initializers;
      list_children(*body, initializers);
      for (const Child& init : initializers) {
        if (init.kind == SyntaxKind::kFieldInitializer) {
          if (const std::optional<TSNode> value = field(init.node, Field::kValue)) visit_expr(*value);
        } else if (init.kind == SyntaxKind::kShorthandFieldInitializer) {
          // S { x } reads the variable x.
          if (const std::optional<TSNode> name = find_child(init.node, SyntaxKind::kIdentifier)) {
            visit_path(*name);
          }
        } else if (init.kind == SyntaxKind::kBaseFieldInitializer) {
          Children base;
          list_children(init.node, base);
          for (const Child& b : base) {
            if (ts_node_is_named(b.node)) visit_expr(b.node);
          }
        }
      }
      return;
    }
    case SyntaxKind::kFieldExpression:
      visit_field_access(expr);
      return;
    case SyntaxKind::kClosureExpression:
      visit_closure(expr);
      return;
    case SyntaxKind::kIfExpression:
      visit_if(expr);
      return;
    case SyntaxKind::kMatchExpression:
      visit_match(expr);
      return;
    case SyntaxKind::kForExpression:
      visit_loop(expr, "for");
      return;
    case SyntaxKind::kWhileExpression:
      visit_loop(expr, "while");
      return;
    case SyntaxKind::kLoopExpression:
      visit_loop(expr, "loop");
      return;
    case SyntaxKind::kCallExpression:
      visit_call(expr);
      return;
    case SyntaxKind::kMacroInvocation:
      visit_macro_call(expr);
      return;
    default:
      // continue, `_`, items' leftovers and anything without a rule.
      return;
  }
}

// Looks up the inner block by kind, which steps over leading keywords such as `async move` or
// `unsafe`.
void RustVisitor::visit_block_like(TSNode expr) {
  if (const std::optional<TSNode> block = find_child(expr, SyntaxKind::kBlock)) walk_statements(*block);
}

// Names the node by the full path but places it at the last segment: `a::b::c` becomes "a::b::c"
// at the position of `c`.
void RustVisitor::visit_path(TSNode path) {
  const std::optional<TSNode> anchor = path_anchor(path);
  if (!anchor) return;
  const PathSegments segments = path_segments(path);
  std::string name;
  for (std::string_view segment : segments) {
    if (!name.empty()) name += "::";
    name += segment;
  }
  const Span at = span(*anchor);
  std::string id = local_id("REFERENCE", name, at.start);
  // Only a single name is queued for lookup as a READS_FROM target; a qualified path stops at its
  // node.
  if (segments.size() != 1) {
    add_node(make_node(std::move(id), "REFERENCE", std::move(name), at));
    return;
  }
  // The name is copied here because the pending reference below still needs it.
  const size_t node = add_node(make_node(std::move(id), "REFERENCE", name, at));
  add_pending_reference(std::move(name), node, "READS_FROM");
}

// Handles one dot per call and leaves the rest to recursion. For `x.a.b` the outer call adds "b"
// with receiver "a" and an edge to the access "a"; visiting `x.a` then creates that access and
// links it to `x`.
void RustVisitor::visit_field_access(TSNode expr) {
  Children parts;
  children(expr, parts);
  const Child* value = parts.field(Field::kValue);
  const Child* member = parts.field(Field::kField);
  const Child* dot = parts.find(SyntaxKind::kDot);
  if (value == nullptr || member == nullptr || dot == nullptr) return;
  const std::string name(text(member->node));
  std::string receiver = expr_text(value->node);
  // The whole expressions `x.a` and `x.a.b` both start at `x`, while each has a dot of its own, so
  // the dot gives every access in a chain a distinct position. expr_node_id uses the same anchor.
  const Span at = span(dot->node);
  const size_t node = add_node(make_node(local_id("PROPERTY_ACCESS", name, at.start), "PROPERTY_ACCESS", name,
                                         at, json_object("receiver", receiver)));
  // The edge is laid before the receiver is visited, so it names a node that visit_expr below has
  // yet to create. Receivers without a node id, such as the path `m::X`, fall back to a lookup by
  // their text.
  if (std::optional<std::string> target = expr_node_id(value->node)) {
    GraphEdge reads;
    // add_node returns an index into nodes_, from which the id is read back because the original
    // was handed over to the node.
    reads.src = nodes_[node].id;
    reads.dst = std::move(*target);
    reads.type = "READS_FROM";
    edges_.push_back(std::move(reads));
  } else {
    add_pending_reference(std::move(receiver), node, "READS_FROM");
  }
  visit_expr(value->node);
}

// current_function_ is left alone, so branches inside the closure body are named under the
// enclosing function.
void RustVisitor::visit_closure(TSNode expr) {
  Children parts;
  children(expr, parts);
  const Child* parameters = parts.field(Field::kParameters);
  if (parameters == nullptr) return;
  // The anchor is the opening `|`, one character wide.
  Span at = span(parameters->node);
  at.end = Position{at.start.line, at.start.column + 1};
  const std::string id = local_id("CLOSURE", "<closure>", at.start);
  // "capture" records only whether `move` is written, not whether the closure uses outer
  // variables.
  add_node(make_node(id, "CLOSURE", "<closure>", at,
                     json_object("capture", parts.has(SyntaxKind::kKwMove), "async", parts.has(SyntaxKind::kKwAsync))));
  if (const Child* body = parts.field(Field::kBody)) visit_expr(body->node);
}

// Adds the BRANCH node, then visits condition, then-block and else part in source order. Without
// an `if` token there is no anchor, and nothing beneath is visited either.
void RustVisitor::visit_if(TSNode expr) {
  Children parts;
  children(expr, parts);
  const Child* keyword = parts.find(SyntaxKind::kKwIf);
  if (keyword == nullptr) return;
  const Span at = span(keyword->node);
  // BRANCH and SCOPE share this position hash and differ by node type. In an `else if` the inner
  // `if` token has its own position, so each link of the chain gets its own pair of ids.
  const std::string hash = span_hash(at.start.line, at.start.column);
  const std::string scope_id = analyzer::semantic_id(file_, "SCOPE", "if", current_function_, hash);
  add_node(make_node(analyzer::semantic_id(file_, "BRANCH", "if", current_function_, hash), "BRANCH", "if", at,
                     json_object("kind", "if")));
  // The condition is visited before the push, so it belongs to the enclosing scope.
  if (const Child* condition = parts.field(Field::kCondition)) visit_expr(condition->node);
  if (const Child* then_block = parts.field(Field::kConsequence)) {
    push_scope(scope_id, RustScopeKind::Block, span(then_block->node));
    walk_statements(then_block->node);
    pop_scope();
  }
  if (const Child* alternative = parts.field(Field::kAlternative)) {
    // The else branch belongs to the enclosing scope; `else if` is an if of
    // its own.
    Children branch;
    list_children(alternative->node, branch);
    for (const Child& b : branch) {
      if (ts_node_is_named(b.node)) visit_expr(b.node);
    }
  }
}

// Adds one BRANCH for the match and one SCOPE per arm. The scrutinee is visited before any arm
// scope is opened and so belongs to the enclosing scope.
void RustVisitor::visit_match(TSNode expr) {
  Children parts;
  children(expr, parts);
  const Child* keyword = parts.find(SyntaxKind::kKwMatch);
  if (keyword == nullptr) return;
  const Span at = span(keyword->node);
  const std::string branch_id = analyzer::semantic_id(file_, "BRANCH", "match", current_function_,
                                                      span_hash(at.start.line, at.start.column));
  add_node(make_node(branch_id, "BRANCH", "match", at, json_object("kind", "match")));
  if (const Child* scrutinee = parts.field(Field::kValue)) visit_expr(scrutinee->node);
  const Child* body = parts.field(Field::kBody);
  if (body == nullptr) return;
  Children arms;
  list_children(body->node, arms);
  // Counts match arms only, from zero, so other children of the body do not shift the numbers: the
  // third arm is 2.
  int64_t arm_number = 0;
  const std::string match_line = std::to_string(at.start.line);
  for (const Child& arm : arms) {
    if (arm.kind != SyntaxKind::kMatchArm) continue;
    const std::string hash =
        analyzer::position_hash({{"match", match_line}, {"arm", std::to_string(arm_number)}});
    ++arm_number;
    // The parent is the branch id, not the function. Two matches on one line produce the same hash
    // for their first arms, but their branch ids differ by column, which keeps the scopes apart.
    const std::string arm_id = analyzer::semantic_id(file_, "SCOPE", "match_arm", branch_id, hash);
    push_scope(arm_id, RustScopeKind::Block, std::nullopt);
    Children arm_parts;
    children(arm.node, arm_parts);
    if (const Child* pattern = arm_parts.field(Field::kPattern)) {
      // The guard hangs on the pattern node as its condition; it is visited with the arm's scope
      // open, like the arm's value.
      if (const std::optional<TSNode> guard = field(pattern->node, Field::kCondition)) visit_expr(*guard);
    }
    if (const Child* value = arm_parts.field(Field::kValue)) visit_expr(value->node);
    pop_scope();
  }
}

// Adds the BRANCH node and returns its id together with the id for the matching scope, both from
// the same position hash. The scope itself is left for the caller to push.
std::pair<std::string, std::string> RustVisitor::visit_branch(std::string_view keyword,
                                                              TSNode keyword_token) {
  const Position at = view_->start(keyword_token);
  const std::string hash = span_hash(at.line, at.column);
  std::string branch_id = analyzer::semantic_id(file_, "BRANCH", keyword, current_function_, hash);
  std::string scope_id = analyzer::semantic_id(file_, "SCOPE", keyword, current_function_, hash);
  // Only the start is filled in; the end stays a default Position.
  add_node(make_node(branch_id, "BRANCH", std::string(keyword), Span{at, Position{}},
                     json_object("kind", keyword)));
  return {std::move(branch_id), std::move(scope_id)};
}

void RustVisitor::visit_loop(TSNode expr, std::string_view keyword) {
  Children parts;
  children(expr, parts);
  // Anything other than "for" or "while" is treated as "loop", so callers must pass one of these
  // three words.
  const SyntaxKind keyword_kind = keyword == "for"     ? SyntaxKind::kKwFor
                                  : keyword == "while" ? SyntaxKind::kKwWhile
                                                       : SyntaxKind::kKwLoop;
  const Child* token = parts.find(keyword_kind);
  if (token == nullptr) return;
  // The anchor is the keyword token, so a label in front, as in `'a: for`, does not become the
  // loop's position.
  const std::string scope_id = visit_branch(keyword, token->node).second;
  // The iterated value or the condition is visited before the body's scope is pushed and stays in
  // the enclosing one. A plain `loop` has neither.
  if (keyword == "for") {
    if (const Child* iterated = parts.field(Field::kValue)) visit_expr(iterated->node);
  } else if (keyword == "while") {
    if (const Child* condition = parts.field(Field::kCondition)) visit_expr(condition->node);
  }
  if (const Child* body = parts.field(Field::kBody)) {
    push_scope(scope_id, RustScopeKind::Block, span(body->node));
    walk_statements(body->node);
    pop_scope();
  }
}

// Searches backwards for the expression that stands for a block, used by expr_node_id. An empty
// block, or one ending in a `let` or an item, has none.
std::optional<TSNode> RustVisitor::last_block_expression(TSNode block) {
  Children statements;
  list_children(block, statements);
  // The test decrements after comparing, so the unsigned index never wraps, even for an empty
  // list.
  for (size_t i = statements.size(); i-- > 0;) {
    const Child& last = statements[i];
    if (!ts_node_is_named(last.node)) continue;  // the closing brace
    // A trailing semicolon makes no difference here: `{ a; b; }` and `{ a; b }` both give `b`.
    if (last.kind == SyntaxKind::kExpressionStatement) {
      Children inner;
      list_children(last.node, inner);
      for (const Child& expr : inner) {
        if (ts_node_is_named(expr.node)) return expr.node;
      }
      return std::nullopt;
    }
    if (last.kind == SyntaxKind::kLetDeclaration || is_item_kind(last.kind) ||
        last.kind == SyntaxKind::kAttributeItem || last.kind == SyntaxKind::kOther) {
      return std::nullopt;
    }
    return last.node;
  }
  return std::nullopt;
}

// Peels an expression layer by layer until it reaches something that has a node. `(&x)?` goes
// through the `?`, the parentheses and the `&` to the REFERENCE "x" at the position of `x`. Binary
// expressions, matches and closures are among those that give no id, and callers then use a
// fallback or add no edge.
std::optional<std::string> RustVisitor::expr_node_id(TSNode expr) {
  TSNode current = expr;
  for (;;) {
    const SyntaxKind current_kind = kind(current);
    if (is_wrapper_kind(current_kind)) {
      Children inner;
      list_children(current, inner);
      const Child* operand = nullptr;
      for (const Child& c : inner) {
        if (ts_node_is_named(c.node)) {
          operand = &c;
          break;
        }
      }
      if (operand == nullptr) return std::nullopt;
      current = operand->node;
      continue;
    }
    if (is_literal_kind(current_kind)) return claimed_local_id("LITERAL", literal_text(current), view_->start(current));
    if (is_path_expr(current)) {
      const PathSegments segments = path_segments(current);
      // visit_path does create a node for `a::b`, but no id is offered for it here, so callers see
      // a qualified path as having no target.
      if (segments.size() != 1) return std::nullopt;
      const std::optional<TSNode> anchor = path_anchor(current);
      if (!anchor) return std::nullopt;
      // With exactly one segment, the front equals the joined name that visit_path builds, so the
      // ids line up.
      return claimed_local_id("REFERENCE", segments.front(), view_->start(*anchor));
    }
    switch (current_kind) {
      case SyntaxKind::kReferenceExpression: {
        const std::optional<TSNode> value = field(current, Field::kValue);
        if (!value) return std::nullopt;
        current = *value;
        continue;
      }
      case SyntaxKind::kBlock: {
        const std::optional<TSNode> last = last_block_expression(current);
        if (!last) return std::nullopt;
        current = *last;
        continue;
      }
      // Only the then-block is followed: `if c { 1 } else { 2 }` stands for the literal 1.
      case SyntaxKind::kIfExpression: {
        const std::optional<TSNode> then_block = field(current, Field::kConsequence);
        if (!then_block) return std::nullopt;
        current = *then_block;
        continue;
      }
      case SyntaxKind::kFieldExpression: {
        Children parts;
        children(current, parts);
        const Child* member = parts.field(Field::kField);
        const Child* dot = parts.find(SyntaxKind::kDot);
        if (member == nullptr || dot == nullptr) return std::nullopt;
        return claimed_local_id("PROPERTY_ACCESS", text(member->node), view_->start(dot->node));
      }
      case SyntaxKind::kCallExpression:
        return call_id(current);
      default:
        return std::nullopt;
    }
  }
}

}  // namespace tessary::rust_analyzer
