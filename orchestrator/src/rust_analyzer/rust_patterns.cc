// Calls (function, method and macro calls with their arguments), let
// statements, patterns and parameters.
#include <string>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "analyzer/entity_id.h"
#include "rust_analyzer/rust_visitor.h"
#include "rust_analyzer/stack_growth.h"

namespace tessary::rust_analyzer {

using analyzer::GraphEdge;
using analyzer::GraphNode;
using nlohmann::json;

// Records calls, `let` statements, patterns and parameters as graph nodes and links them by edges.
// call_shape reduces a call to name, anchor, target and arguments; visit_call builds the CALL node
// from that and call_id derives the id from the same shape, so edges can meet the node. Function,
// method and macro calls all pass their arguments on to visit_call_arguments. Patterns have a
// single walker that runs in two modes, one that declares bindings and one that only gathers their
// ids. visit_local needs both, so that it can tie each bound name to the initializer.
std::optional<RustVisitor::CallShape> RustVisitor::call_shape(TSNode call) {
  Children parts;
  children(call, parts);
  const Child* function = parts.field(Field::kFunction);
  const Child* arguments = parts.field(Field::kArguments);
  if (function == nullptr || arguments == nullptr) return std::nullopt;
  CallShape shape;
  shape.arguments = arguments->node;
  // r.m(a) and r.m::<T>(a) are method calls; r.0(a) calls the field.
  TSNode member_access = function->node;
  // A turbofish puts a generic function node around the field access, as in `r.m::<T>(a)`; looking
  // inside it makes that call look like `r.m(a)`.
  if (function->kind == SyntaxKind::kGenericFunction) {
    if (const std::optional<TSNode> inner = field(function->node, Field::kFunction)) member_access = *inner;
  }
  if (kind(member_access) == SyntaxKind::kFieldExpression) {
    Children access;
    children(member_access, access);
    const Child* receiver = access.field(Field::kValue);
    const Child* method = access.field(Field::kField);
    // A tuple index is not a field identifier, so `r.0(a)` falls through to the function form,
    // where expr_text names it "0".
    if (receiver != nullptr && method != nullptr && method->kind == SyntaxKind::kFieldIdentifier) {
      shape.method = true;
      shape.target = receiver->node;
      // In `a.m().m()` both calls start at `a`, so the method name is the anchor that tells them
      // apart.
      shape.anchor = method->node;
      shape.name = std::string(text(method->node));
      return shape;
    }
  }
  shape.method = false;
  shape.target = function->node;
  // A function call is anchored at its argument list. In `f(x)` the CALL sits at the parenthesis,
  // while the REFERENCE for `f` sits at the name.
  shape.anchor = arguments->node;
  // A callee that is neither a path nor a field access, such as `(g)(x)`, is named "<expr>".
  shape.name = expr_text(function->node);
  return shape;
}

namespace {

// Names of the prelude and the standard library that calls reach without
// the project defining them: such a call is no unresolved symbol.
bool is_std_call(std::string_view name, bool method, bool macro) {
  // The sets are built once, on the first call. Their views point at string literals, which live
  // as long as the program.
  static const std::unordered_set<std::string_view> kMacros = {
      "println", "print", "eprintln", "eprint", "format", "format_args", "write", "writeln", "vec", "panic",
      "assert", "assert_eq", "assert_ne", "debug_assert", "debug_assert_eq", "debug_assert_ne", "unreachable",
      "todo", "unimplemented", "matches", "concat", "stringify", "include", "include_str", "include_bytes", "env",
      "option_env", "cfg", "line", "file", "column", "module_path", "dbg", "thread_local", "compile_error",
      "std::println", "std::format", "std::vec", "std::panic", "std::write", "std::writeln", "core::panic"};
  // Spellings are compared whole, which is why "mem::swap" and "std::mem::swap" both appear; a
  // path written in a way that is not listed is no match.
  static const std::unordered_set<std::string_view> kFunctions = {
      "Some", "None", "Ok", "Err", "Box::new", "Vec::new", "Vec::with_capacity", "String::new", "String::from",
      "String::with_capacity", "Default::default", "drop", "Rc::new", "Arc::new", "RefCell::new", "Cell::new",
      "Mutex::new", "RwLock::new", "HashMap::new", "HashSet::new", "BTreeMap::new", "BTreeSet::new",
      "VecDeque::new", "Option::Some", "Result::Ok", "Result::Err", "Box::pin", "PhantomData",
      "std::mem::swap", "std::mem::replace", "std::mem::take", "mem::swap", "mem::replace", "mem::take",
      "std::process::exit", "std::thread::spawn", "thread::spawn", "From::from", "Into::into"};
  // Methods are matched by name alone, without regard to the receiver's type.
  static const std::unordered_set<std::string_view> kMethods = {
      "unwrap", "expect", "unwrap_or", "unwrap_or_else", "unwrap_or_default", "ok", "err", "ok_or", "ok_or_else",
      "map", "map_err", "and_then", "or_else", "filter", "filter_map", "flat_map", "iter", "iter_mut", "into_iter",
      "collect", "clone", "cloned", "copied", "to_string", "to_owned", "into", "as_ref", "as_mut", "as_str",
      "as_slice", "as_bytes", "borrow", "borrow_mut", "len", "is_empty", "push", "push_str", "pop", "insert",
      "remove", "get", "get_mut", "contains", "contains_key", "extend", "entry", "or_insert", "or_insert_with",
      "or_default", "keys", "values", "enumerate", "zip", "rev", "skip", "take", "chain", "count", "sum", "max",
      "min", "fold", "any", "all", "find", "position", "last", "first", "next", "is_some", "is_none", "is_ok",
      "is_err", "lock", "read", "write", "join", "split", "trim", "starts_with", "ends_with", "parse", "fmt",
      "eq", "cmp", "partial_cmp", "hash", "sort", "sort_by", "sort_unstable", "dedup", "retain", "truncate",
      "clear", "with_capacity", "to_vec", "chars", "bytes", "lines", "replace", "format", "take_while",
      "skip_while", "peekable", "windows", "chunks", "drain", "as_ptr", "downcast_ref", "unwrap_err", "then",
      "to_lowercase", "to_uppercase", "abs", "min_by_key", "max_by_key", "step_by", "last_mut", "first_mut"};
  // The macro flag wins over the method flag, so a macro is looked up only among the macros.
  if (macro) return kMacros.contains(name);
  return method ? kMethods.contains(name) : kFunctions.contains(name);
}

}  // namespace

// Uses the same name and anchor as visit_call, so an edge can name the CALL node whether or not
// the call has been visited yet.
std::string RustVisitor::call_id(TSNode call) {
  const std::optional<CallShape> shape = call_shape(call);
  if (!shape) return {};
  return claimed_local_id("CALL", shape->name, view_->start(shape->anchor));
}

// Adds the CALL node first, then visits the target, then the arguments. `foo(a)` yields the CALL,
// a pending CALLS lookup for "foo", a reference for `foo` itself and a PASSES_ARGUMENT edge to
// `a`.
void RustVisitor::visit_call(TSNode call) {
  const std::optional<CallShape> shape = call_shape(call);
  if (!shape) return;
  const Span at = span(shape->anchor);
  std::string id = local_id("CALL", shape->name, at.start);
  Children argument_list;
  list_children(shape->arguments, argument_list);
  std::vector<TSNode> arguments;
  for (const Child& argument : argument_list) {
    // Punctuation and attributes are dropped here so that the index of an entry is the argument's
    // real position.
    if (ts_node_is_named(argument.node) && argument.kind != SyntaxKind::kAttributeItem) {
      arguments.push_back(argument.node);
    }
  }
  if (!shape->method) {
    const size_t node =
        add_node(make_node(std::move(id), "CALL", shape->name, at,
                           is_std_call(shape->name, false, false) ? json_object("method", false, "builtin", true)
                                                                  : json_object("method", false)));
    // Only a callee of one segment is queued for lookup; `a::f(x)` keeps its full path as the
    // node's name and gets no CALLS entry here.
    if (is_path_expr(shape->target) && path_segments(shape->target).size() == 1) {
      add_pending_reference(shape->name, node, "CALLS");
    }
    visit_expr(shape->target);
    visit_call_arguments(node, arguments);
    return;
  }
  std::string receiver = expr_text(shape->target);
  json metadata = json_object("method", true, "receiver", receiver);
  if (is_std_call(shape->name, true, false)) metadata["builtin"] = true;
  // A receiver that is a chain of fields (`self.base.registry.m()`): the
  // chain from its base, for a resolver to type field by field.
  {
    std::vector<std::string_view> fields;
    TSNode base = shape->target;
    // Collects the members from the outside in: for `self.base.registry.m()` the list is
    // "registry", "base" and the base ends up as `self`. If a field is missing, the base is still
    // a field access and the check below rejects it.
    while (kind(base) == SyntaxKind::kFieldExpression) {
      const std::optional<TSNode> member = field(base, Field::kField);
      const std::optional<TSNode> value = field(base, Field::kValue);
      if (!member || !value) break;
      fields.push_back(text(*member));
      base = *value;
    }
    const bool named_base = kind(base) == SyntaxKind::kSelf || kind(base) == SyntaxKind::kIdentifier;
    // One field is not enough for a chain, so `self.base.m()` gets no receiverPath. A base that is
    // a call or an index expression gives none either.
    if (named_base && fields.size() >= 2) {
      std::string chain(text(base));
      // The reversed walk restores source order, giving "self.base.registry".
      for (auto it = fields.rbegin(); it != fields.rend(); ++it) {
        chain += '.';
        chain += *it;
      }
      metadata["receiverPath"] = std::move(chain);
    }
  }
  // A receiver that is a call (`T::new().m()`, `f()?.m()`): where that call
  // is, so that a resolver can type the receiver by what it returns.
  {
    TSNode inner = shape->target;
    for (;;) {
      const SyntaxKind k = kind(inner);
      // Only parentheses, `?` and `.await` are peeled; a unary operator such as the `*` in
      // `(*f()).m()` ends the search.
      if (k != SyntaxKind::kParenthesizedExpression && k != SyntaxKind::kTryExpression &&
          k != SyntaxKind::kAwaitExpression) {
        break;
      }
      Children parts;
      list_children(inner, parts);
      const Child* operand = nullptr;
      for (const Child& c : parts) {
        if (ts_node_is_named(c.node)) {
          operand = &c;
          break;
        }
      }
      if (operand == nullptr) break;
      inner = operand->node;
    }
    if (kind(inner) == SyntaxKind::kCallExpression) {
      if (const std::optional<CallShape> receiver_call = call_shape(inner)) {
        // This is the anchor the inner call's own CALL node uses, so the position leads straight
        // to it: for `f()?.m()` it is the parenthesis after `f`.
        const Position at = view_->start(receiver_call->anchor);
        metadata["receiverCallAt"] = json::array({at.line, at.column});
      }
    }
  }
  if (kind(shape->target) == SyntaxKind::kFieldExpression) {
    const std::optional<TSNode> base = field(shape->target, Field::kValue);
    // Set only when the field hangs directly on `self`: `self.base.m()` qualifies,
    // `self.base.registry.m()` does not.
    if (base && kind(*base) == SyntaxKind::kSelf) metadata["selfField"] = true;
  }
  const size_t node = add_node(make_node(std::move(id), "CALL", shape->name, at, std::move(metadata)));
  // The receiver is visited only further down, so this edge may name a node that is still to be
  // created. A receiver without an id is queued by its text instead.
  if (std::optional<std::string> target = expr_node_id(shape->target)) {
    GraphEdge reads;
    reads.src = nodes_[node].id;
    reads.dst = std::move(*target);
    reads.type = "READS_FROM";
    edges_.push_back(std::move(reads));
  } else {
    add_pending_reference(std::move(receiver), node, "READS_FROM");
  }
  visit_expr(shape->target);
  visit_call_arguments(node, arguments);
}

// Each argument is visited first and then linked from the call, if it stands for a node.
void RustVisitor::visit_call_arguments(size_t call_node, const std::vector<TSNode>& arguments) {
  for (size_t index = 0; index < arguments.size(); ++index) {
    visit_expr(arguments[index]);
    if (std::optional<std::string> target = expr_node_id(arguments[index])) {
      GraphEdge passes;
      passes.src = nodes_[call_node].id;
      passes.dst = std::move(*target);
      passes.type = "PASSES_ARGUMENT";
      // The index counts arguments without an edge too: in `f(a::b, x)` the path gets no edge and
      // `x` still carries index 1.
      passes.metadata = json_object("index", index);
      edges_.push_back(std::move(passes));
    }
  }
}

// Adds the CALL node before looking at the arguments, so a macro whose tokens are missing or do
// not parse as arguments is still recorded as a call.
void RustVisitor::visit_macro_call(TSNode macro) {
  Children parts;
  children(macro, parts);
  const Child* path = parts.field(Field::kMacro);
  const Child* tokens = parts.find(SyntaxKind::kTokenTree);
  if (path == nullptr) return;
  const std::optional<TSNode> anchor = path_anchor(path->node);
  if (!anchor) return;
  const std::string name = path_text(path->node);
  const Span at = span(*anchor);
  const size_t node =
      add_node(make_node(local_id("CALL", name, at.start), "CALL", name, at,
                         is_std_call(name, false, true) ? json_object("method", false, "macro", true, "builtin", true)
                                                        : json_object("method", false, "macro", true)));
  if (tokens == nullptr) return;
  // The parser is created on first use and kept for later macros. Reuse is fine for nested macros,
  // because parsing has finished before the arguments are visited.
  if (macro_parser_ == nullptr) {
    macro_parser_ = ts_parser_new();
    ts_parser_set_language(macro_parser_, SyntaxKindTable::rust().language());
  }
  std::optional<MacroArguments> parsed = parse_macro_arguments(macro_parser_, *view_, tokens->node);
  if (!parsed) return;
  // The parsed arguments belong to another tree, so view_ has to point at that tree's view while
  // they are visited. The view is owned by `parsed`, which must outlive the visit. A nested macro
  // saves this inner view in turn and puts it back.
  SyntaxView* outer = view_;
  view_ = parsed->view.get();
  try {
    visit_call_arguments(node, parsed->arguments);
  } catch (...) {
    view_ = outer;
    throw;
  }
  view_ = outer;
}

// Declares the pattern's names, visits the initializer and then links each name to it. For `let
// (a, b) = pair;` both a and b get an ASSIGNED_FROM edge to the reference `pair`.
void RustVisitor::visit_local(TSNode let) {
  Children parts;
  children(let, parts);
  const Child* pattern = parts.field(Field::kPattern);
  if (pattern == nullptr) return;
  const bool mutable_binding = parts.has(SyntaxKind::kMutableSpecifier);
  const std::vector<std::string> binding_ids = collect_binding_ids(pattern->node);
  if (const Child* type = parts.field(Field::kType)) {
    // The annotation reaches add_binding through a member, so the outer value is saved and put
    // back. The reset matters when type_text yields "<type>": that placeholder is not stored, and
    // an older annotation must not show through.
    const std::optional<std::string> saved = current_type_annotation_;
    current_type_annotation_.reset();
    std::string annotation = type_text(type->node);
    if (annotation != "<type>") current_type_annotation_ = std::move(annotation);
    visit_pattern(pattern->node, "let", mutable_binding);
    current_type_annotation_ = saved;
  } else {
    visit_pattern(pattern->node, "let", mutable_binding);
  }
  const Child* value = parts.field(Field::kValue);
  if (value == nullptr) return;
  visit_expr(value->node);
  // The `else` block of a let-else is visited for its nodes, but the bindings are linked to the
  // initializer only.
  if (const Child* otherwise = parts.field(Field::kAlternative)) visit_expr(otherwise->node);
  const std::optional<std::string> init = expr_node_id(value->node);
  // An initializer such as `a + b` stands for no single node; its operands have been visited, but
  // no edge is added.
  if (!init) return;
  for (const std::string& binding : binding_ids) {
    GraphEdge assigned;
    assigned.src = binding;
    assigned.dst = *init;
    assigned.type = "ASSIGNED_FROM";
    edges_.push_back(std::move(assigned));
  }
}

void RustVisitor::visit_pattern(TSNode pattern, std::string_view kind_word, bool mutable_binding) {
  walk_bindings(pattern, kind_word, mutable_binding, nullptr);
}

std::vector<std::string> RustVisitor::collect_binding_ids(TSNode pattern) {
  std::vector<std::string> ids;
  // The word and the mutable flag have no effect here, because add_binding returns before using
  // them when it is given a list.
  walk_bindings(pattern, "let", false, &ids);
  return ids;
}

// Only logs. The caller gives up on this one sub-pattern, and its siblings are still walked.
void RustVisitor::warn_unhandled_pattern() {
  config::LogEvent event;
  event.level = config::LogLevel::kWarn;
  event.target = kLogTarget;
  event.message = fmt::format(
      "rust_analyzer: unhandled {} variant in {} \xE2\x80\x94 skipping (graph for this file will be partial)",
      "Pat", file_);
  log_(event);
}

void RustVisitor::add_binding(TSNode identifier, std::string_view kind_word, bool mutable_binding,
                              std::vector<std::string>* collect) {
  const std::string name(text(identifier));
  const Span at = span(identifier);
  if (collect != nullptr) {
    // The type is fixed to VARIABLE because the ids are gathered for `let` patterns, which
    // add_binding declares under that same type.
    collect->push_back(claimed_local_id("VARIABLE", name, at.start));
    return;
  }
  // Any word other than "param" is recorded as a `let` variable.
  const bool parameter = kind_word == "param";
  const char* type = parameter ? "PARAMETER" : "VARIABLE";
  json metadata = json_object("kind", parameter ? "param" : "let", "mutable", mutable_binding);
  // Every name in a pattern gets the annotation of the whole pattern: in `let (a, b): (i32, u8)`
  // both carry the tuple type.
  if (current_type_annotation_) metadata["typeAnnotation"] = *current_type_annotation_;
  add_declaration(make_node(local_id(type, name, at.start), type, name, at, std::move(metadata)));
}

// Recurses through a pattern down to the names it binds. With a null list the names are declared;
// with a list only their ids are added, in source order, and nothing is declared or logged. The
// mutable flag applies to a name directly beneath and is not passed into compound patterns.
void RustVisitor::walk_bindings(TSNode pattern, std::string_view kind_word, bool mutable_binding,
                                std::vector<std::string>* collect) {
  grow_stack_if_needed([&] {
    Children parts;
    switch (kind(pattern)) {
      case SyntaxKind::kIdentifier:
        // `Self` alone is a path pattern; any other single name binds.
        if (text(pattern) == "Self") {
          // visit_local walks each pattern twice, so the warning is kept to the declaring walk and
          // appears once.
          if (collect == nullptr) warn_unhandled_pattern();
          return;
        }
        add_binding(pattern, kind_word, mutable_binding, collect);
        return;
      case SyntaxKind::kMutPattern:
      case SyntaxKind::kRefPattern:
      case SyntaxKind::kReferencePattern: {
        const bool is_mut = kind(pattern) == SyntaxKind::kMutPattern;
        list_children(pattern, parts);
        for (const Child& inner : parts) {
          // The `mut` token is a named node as well and has to be stepped over to get to the inner
          // pattern.
          if (ts_node_is_named(inner.node) && inner.kind != SyntaxKind::kMutableSpecifier) {
            // `mut` before a name makes the binding mutable; `ref mut x`
            // nests a mut pattern.
            walk_bindings(inner.node, kind_word,
                          kind(pattern) == SyntaxKind::kReferencePattern ? false : (mutable_binding || is_mut),
                          collect);
          }
        }
        return;
      }
      case SyntaxKind::kCapturedPattern:
      case SyntaxKind::kTuplePattern:
      case SyntaxKind::kSlicePattern:
      case SyntaxKind::kOrPattern:
        list_children(pattern, parts);
        for (const Child& inner : parts) {
          // Each element starts out immutable: in `(mut a, b)` only a becomes mutable, through its
          // own mut pattern. For `A(x) | B(x)` the name x is bound once per alternative, each at
          // its own position.
          if (ts_node_is_named(inner.node)) walk_bindings(inner.node, kind_word, false, collect);
        }
        return;
      case SyntaxKind::kTupleStructPattern:
        children(pattern, parts);
        for (const Child& inner : parts) {
          // The constructor has to be skipped, or the `Some` in `Some(x)` would be taken for a
          // name that binds.
          if (ts_node_is_named(inner.node) && inner.field != Field::kType) {
            walk_bindings(inner.node, kind_word, false, collect);
          }
        }
        return;
      case SyntaxKind::kStructPattern:
        children(pattern, parts);
        for (const Child& member : parts) {
          if (member.kind != SyntaxKind::kFieldPattern) continue;
          Children member_parts;
          children(member.node, member_parts);
          // With a sub-pattern the field name binds nothing: `S { a: Some(b), c }` binds b and c,
          // but not a.
          if (const Child* sub = member_parts.field(Field::kPattern)) {
            walk_bindings(sub->node, kind_word, false, collect);
          } else if (const Child* name = member_parts.field(Field::kName)) {
            // S { x } and S { ref mut x } bind x.
            add_binding(name->node, kind_word, member_parts.has(SyntaxKind::kMutableSpecifier), collect);
          }
        }
        return;
      // A path such as `Foo::Bar` is compared against and binds no name.
      case SyntaxKind::kScopedIdentifier:
      case SyntaxKind::kGenericPattern:
        if (collect == nullptr) warn_unhandled_pattern();
        return;
      default:
        // `_`, `..`, literals, ranges, constant blocks, macros: no binding.
        return;
    }
  });
}

void RustVisitor::visit_param(TSNode parameter, const std::string& function_id) {
  Children parts;
  children(parameter, parts);
  // A function has at most one `self`, so its id needs no position. It is built from function_id
  // directly and does not depend on current_function_.
  auto add_self = [&](TSNode token, bool is_mutable, bool is_reference) {
    add_declaration(make_node(analyzer::semantic_id(file_, "PARAMETER", "self", function_id),
                              "PARAMETER", "self", span(token),
                              json_object("mutable", is_mutable, "reference", is_reference)));
  };
  if (kind(parameter) == SyntaxKind::kSelfParameter) {
    const Child* token = parts.find(SyntaxKind::kSelf);
    if (token == nullptr) return;
    // `&mut self` gives mutable and reference, `mut self` only mutable, and `&self` only
    // reference.
    add_self(token->node, parts.has(SyntaxKind::kMutableSpecifier), parts.has(SyntaxKind::kAmpersand));
    return;
  }
  const Child* pattern = parts.field(Field::kPattern);
  const Child* type = parts.field(Field::kType);
  if (pattern == nullptr) return;
  const bool is_mutable = parts.has(SyntaxKind::kMutableSpecifier);
  if (pattern->kind == SyntaxKind::kSelf) {
    // self: Box<Self> and mut self: Self.
    add_self(pattern->node, is_mutable, false);
    return;
  }
  // While the pattern is walked, current_function_ is the function that owns the parameter; the
  // previous value is put back at the end.
  const std::optional<std::string_view> saved = std::exchange(current_function_, function_id);
  current_type_annotation_.reset();
  if (type != nullptr) {
    std::string annotation = type_text(type->node);
    if (annotation != "<type>") current_type_annotation_ = std::move(annotation);
  }
  visit_pattern(pattern->node, "param", is_mutable);
  // Clears the annotation so that it cannot leak into later bindings. Unlike visit_local, this
  // does not bring back an earlier value.
  current_type_annotation_.reset();
  current_function_ = saved;
}

}  // namespace tessary::rust_analyzer
