/*
 * Translates the numeric symbol and field ids of a tree-sitter grammar into the enums that the
 * Rust visitor works with. Two constant tables pair grammar names with enum values, and the
 * constructor resolves them against the grammar once, filling one vector indexed by symbol and one
 * indexed by field id. After that kind() and field() need only a bounds check and an array read,
 * so names are compared during construction and not while a tree is walked. rust() owns the shared
 * instance and hands out a const reference to it.
 */
#include "rust_analyzer/syntax_kind.h"

#include <cstring>
#include <string_view>

#include "tree_sitter_grammars.h"

namespace tessary::rust_analyzer {
namespace {

// One row of the kind table. The spelling and the named flag form the key together, because a
// grammar can use the same text for a named node and for an anonymous token, and the two must not
// receive each other's kind.
struct KindName {
  // Compared byte for byte with the grammar's own symbol name, so a misspelt row matches nothing
  // and its symbol silently keeps the default kind.
  const char* grammar_name;
  // True for a syntax node such as "function_item", false for literal text such as "async" or
  // "::".
  bool named;
  // Stored in the slot of each symbol that matches the row. Several rows may share a kind, but a
  // symbol receives only one.
  SyntaxKind kind;
};

// Grammar node kinds (named nodes) and tokens (anonymous nodes) onto the
// syntax kinds the visitor reads. Everything else is kOther (named) or
// kToken (anonymous).
constexpr KindName kKindNames[] = {
    {"source_file", true, SyntaxKind::kSourceFile},
    {"function_item", true, SyntaxKind::kFunctionItem},
    {"function_signature_item", true, SyntaxKind::kFunctionSignatureItem},
    {"const_item", true, SyntaxKind::kConstItem},
    {"static_item", true, SyntaxKind::kStaticItem},
    {"struct_item", true, SyntaxKind::kStructItem},
    {"union_item", true, SyntaxKind::kUnionItem},
    {"enum_item", true, SyntaxKind::kEnumItem},
    {"enum_variant_list", true, SyntaxKind::kEnumVariantList},
    {"enum_variant", true, SyntaxKind::kEnumVariant},
    {"trait_item", true, SyntaxKind::kTraitItem},
    {"impl_item", true, SyntaxKind::kImplItem},
    {"mod_item", true, SyntaxKind::kModItem},
    {"type_item", true, SyntaxKind::kTypeItem},
    {"associated_type", true, SyntaxKind::kAssociatedType},
    {"foreign_mod_item", true, SyntaxKind::kForeignModItem},
    {"use_declaration", true, SyntaxKind::kUseDeclaration},
    {"macro_invocation", true, SyntaxKind::kMacroInvocation},
    {"attribute_item", true, SyntaxKind::kAttributeItem},
    {"declaration_list", true, SyntaxKind::kDeclarationList},
    {"field_declaration_list", true, SyntaxKind::kFieldDeclarationList},
    {"field_declaration", true, SyntaxKind::kFieldDeclaration},
    {"visibility_modifier", true, SyntaxKind::kVisibilityModifier},
    {"function_modifiers", true, SyntaxKind::kFunctionModifiers},
    {"extern_modifier", true, SyntaxKind::kExternModifier},
    {"parameters", true, SyntaxKind::kParameters},
    {"parameter", true, SyntaxKind::kParameter},
    {"self_parameter", true, SyntaxKind::kSelfParameter},
    {"scoped_use_list", true, SyntaxKind::kScopedUseList},
    {"use_list", true, SyntaxKind::kUseList},
    {"use_as_clause", true, SyntaxKind::kUseAsClause},
    {"use_wildcard", true, SyntaxKind::kUseWildcard},
    {"block", true, SyntaxKind::kBlock},
    {"let_declaration", true, SyntaxKind::kLetDeclaration},
    {"expression_statement", true, SyntaxKind::kExpressionStatement},
    {"array_expression", true, SyntaxKind::kArrayExpression},
    {"tuple_expression", true, SyntaxKind::kTupleExpression},
    {"assignment_expression", true, SyntaxKind::kAssignmentExpression},
    {"compound_assignment_expr", true, SyntaxKind::kCompoundAssignmentExpr},
    {"binary_expression", true, SyntaxKind::kBinaryExpression},
    {"index_expression", true, SyntaxKind::kIndexExpression},
    {"range_expression", true, SyntaxKind::kRangeExpression},
    {"await_expression", true, SyntaxKind::kAwaitExpression},
    {"type_cast_expression", true, SyntaxKind::kTypeCastExpression},
    {"parenthesized_expression", true, SyntaxKind::kParenthesizedExpression},
    {"reference_expression", true, SyntaxKind::kReferenceExpression},
    {"unary_expression", true, SyntaxKind::kUnaryExpression},
    {"try_expression", true, SyntaxKind::kTryExpression},
    {"break_expression", true, SyntaxKind::kBreakExpression},
    {"return_expression", true, SyntaxKind::kReturnExpression},
    {"yield_expression", true, SyntaxKind::kYieldExpression},
    {"let_condition", true, SyntaxKind::kLetCondition},
    {"let_chain", true, SyntaxKind::kLetChain},
    {"async_block", true, SyntaxKind::kAsyncBlock},
    {"const_block", true, SyntaxKind::kConstBlock},
    {"try_block", true, SyntaxKind::kTryBlock},
    {"unsafe_block", true, SyntaxKind::kUnsafeBlock},
    {"gen_block", true, SyntaxKind::kGenBlock},
    {"struct_expression", true, SyntaxKind::kStructExpression},
    {"field_initializer_list", true, SyntaxKind::kFieldInitializerList},
    {"field_initializer", true, SyntaxKind::kFieldInitializer},
    {"shorthand_field_initializer", true, SyntaxKind::kShorthandFieldInitializer},
    {"base_field_initializer", true, SyntaxKind::kBaseFieldInitializer},
    {"field_expression", true, SyntaxKind::kFieldExpression},
    {"closure_expression", true, SyntaxKind::kClosureExpression},
    {"closure_parameters", true, SyntaxKind::kClosureParameters},
    {"if_expression", true, SyntaxKind::kIfExpression},
    {"else_clause", true, SyntaxKind::kElseClause},
    {"match_expression", true, SyntaxKind::kMatchExpression},
    {"match_block", true, SyntaxKind::kMatchBlock},
    {"match_arm", true, SyntaxKind::kMatchArm},
    {"match_pattern", true, SyntaxKind::kMatchPattern},
    {"for_expression", true, SyntaxKind::kForExpression},
    {"while_expression", true, SyntaxKind::kWhileExpression},
    {"loop_expression", true, SyntaxKind::kLoopExpression},
    {"call_expression", true, SyntaxKind::kCallExpression},
    {"arguments", true, SyntaxKind::kArguments},
    {"generic_function", true, SyntaxKind::kGenericFunction},
    {"token_tree", true, SyntaxKind::kTokenTree},
    {"string_literal", true, SyntaxKind::kStringLiteral},
    {"raw_string_literal", true, SyntaxKind::kRawStringLiteral},
    {"char_literal", true, SyntaxKind::kCharLiteral},
    {"integer_literal", true, SyntaxKind::kIntegerLiteral},
    {"float_literal", true, SyntaxKind::kFloatLiteral},
    {"boolean_literal", true, SyntaxKind::kBooleanLiteral},
    {"identifier", true, SyntaxKind::kIdentifier},
    {"scoped_identifier", true, SyntaxKind::kScopedIdentifier},
    {"self", true, SyntaxKind::kSelf},
    {"super", true, SyntaxKind::kSuper},
    {"crate", true, SyntaxKind::kCrate},
    {"metavariable", true, SyntaxKind::kMetavariable},
    {"field_identifier", true, SyntaxKind::kFieldIdentifier},
    {"shorthand_field_identifier", true, SyntaxKind::kShorthandFieldIdentifier},
    {"type_identifier", true, SyntaxKind::kTypeIdentifier},
    {"primitive_type", true, SyntaxKind::kPrimitiveType},
    {"scoped_type_identifier", true, SyntaxKind::kScopedTypeIdentifier},
    {"generic_type", true, SyntaxKind::kGenericType},
    {"generic_type_with_turbofish", true, SyntaxKind::kGenericTypeWithTurbofish},
    {"bracketed_type", true, SyntaxKind::kBracketedType},
    {"qualified_type", true, SyntaxKind::kQualifiedType},
    {"type_arguments", true, SyntaxKind::kTypeArguments},
    {"lifetime", true, SyntaxKind::kLifetime},
    {"reference_type", true, SyntaxKind::kReferenceType},
    {"pointer_type", true, SyntaxKind::kPointerType},
    {"unit_type", true, SyntaxKind::kUnitType},
    {"never_type", true, SyntaxKind::kNeverType},
    {"array_type", true, SyntaxKind::kArrayType},
    {"tuple_type", true, SyntaxKind::kTupleType},
    {"function_type", true, SyntaxKind::kFunctionType},
    {"abstract_type", true, SyntaxKind::kAbstractType},
    {"dynamic_type", true, SyntaxKind::kDynamicType},
    {"bounded_type", true, SyntaxKind::kBoundedType},
    {"removed_trait_bound", true, SyntaxKind::kRemovedTraitBound},
    {"higher_ranked_trait_bound", true, SyntaxKind::kHigherRankedTraitBound},
    {"tuple_pattern", true, SyntaxKind::kTuplePattern},
    {"slice_pattern", true, SyntaxKind::kSlicePattern},
    {"tuple_struct_pattern", true, SyntaxKind::kTupleStructPattern},
    {"or_pattern", true, SyntaxKind::kOrPattern},
    {"struct_pattern", true, SyntaxKind::kStructPattern},
    {"field_pattern", true, SyntaxKind::kFieldPattern},
    {"ref_pattern", true, SyntaxKind::kRefPattern},
    {"mut_pattern", true, SyntaxKind::kMutPattern},
    {"reference_pattern", true, SyntaxKind::kReferencePattern},
    {"captured_pattern", true, SyntaxKind::kCapturedPattern},
    {"generic_pattern", true, SyntaxKind::kGenericPattern},
    {"mutable_specifier", true, SyntaxKind::kMutableSpecifier},
    {"async", false, SyntaxKind::kKwAsync},
    {"unsafe", false, SyntaxKind::kKwUnsafe},
    {"const", false, SyntaxKind::kKwConst},
    {"move", false, SyntaxKind::kKwMove},
    {"if", false, SyntaxKind::kKwIf},
    {"match", false, SyntaxKind::kKwMatch},
    {"for", false, SyntaxKind::kKwFor},
    {"while", false, SyntaxKind::kKwWhile},
    {"loop", false, SyntaxKind::kKwLoop},
    {"impl", false, SyntaxKind::kKwImpl},
    {"use", false, SyntaxKind::kKwUse},
    {"pub", false, SyntaxKind::kKwPub},
    {"in", false, SyntaxKind::kKwIn},
    {"&", false, SyntaxKind::kAmpersand},
    {"|", false, SyntaxKind::kPipe},
    {".", false, SyntaxKind::kDot},
    {"::", false, SyntaxKind::kColonColon},
    {",", false, SyntaxKind::kComma},
    {"_", false, SyntaxKind::kUnderscore},
};

// One row of the field table. Fields need no named flag, since the grammar looks them up by name
// alone.
struct FieldName {
  // Must be NUL-terminated, because the constructor takes its length with strlen before asking the
  // grammar for the id.
  const char* grammar_name;
  // What field() returns for the id the grammar gives to this name.
  Field field;
};

// Fields of the grammar without a row here read as kNone, the same answer as for a child with no
// field. To let the visitor tell a new field apart, add both an enumerator and a row.
constexpr FieldName kFieldNames[] = {
    {"alias", Field::kAlias},
    {"alternative", Field::kAlternative},
    {"argument", Field::kArgument},
    {"arguments", Field::kArguments},
    {"body", Field::kBody},
    {"condition", Field::kCondition},
    {"consequence", Field::kConsequence},
    {"element", Field::kElement},
    {"field", Field::kField},
    {"function", Field::kFunction},
    {"left", Field::kLeft},
    {"length", Field::kLength},
    {"list", Field::kList},
    {"macro", Field::kMacro},
    {"name", Field::kName},
    {"parameters", Field::kParameters},
    {"path", Field::kPath},
    {"pattern", Field::kPattern},
    {"return_type", Field::kReturnType},
    {"right", Field::kRight},
    {"trait", Field::kTrait},
    {"type", Field::kType},
    {"type_arguments", Field::kTypeArguments},
    {"value", Field::kValue},
};

}  // namespace

// Keeps the language pointer without copying the grammar, so the grammar must outlive the table.
// The work is about symbols times rows string comparisons, which is acceptable because it happens
// once per table. Error nodes get no slot here: kind() tests for them before it indexes.
SyntaxKindTable::SyntaxKindTable(const TSLanguage* language) : language_(language) {
  // Symbol ids run from 0 to this count minus 1, so a plain vector can serve as the map.
  const uint32_t symbols = ts_language_symbol_count(language);
  // Every slot starts as kOther, which is what a named symbol without a row keeps.
  kinds_.assign(symbols, SyntaxKind::kOther);
  // The counter is wider than TSSymbol, which has 16 bits, so it cannot wrap around before it
  // reaches the count.
  for (uint32_t s = 0; s < symbols; ++s) {
    const TSSymbol symbol = static_cast<TSSymbol>(s);
    const TSSymbolType type = ts_language_symbol_type(language, symbol);
    // Only regular symbols count as named. Anonymous tokens and the grammar's internal symbols all
    // take the other branch.
    const bool named = type == TSSymbolTypeRegular;
    // Replaces the default before the name lookup, so a token that has no name or no row ends up
    // as kToken rather than kOther.
    if (!named) kinds_[s] = SyntaxKind::kToken;
    const char* name = ts_language_symbol_name(language, symbol);
    // The default is already in place, and strcmp must not be given a null pointer.
    if (name == nullptr) continue;
    // Searching from symbol to row, rather than asking the grammar for one id per name, gives
    // every symbol that shares a spelling and named flag the same kind.
    for (const KindName& entry : kKindNames) {
      // For the anonymous symbol "async", named is false, so the slot goes from kToken to
      // kKwAsync. A named symbol spelled "async" would not match that row.
      if (entry.named == named && std::strcmp(entry.grammar_name, name) == 0) {
        kinds_[s] = entry.kind;
        // The first matching row wins, so a later row with the same name and flag would have no
        // effect.
        break;
      }
    }
  }
  const uint32_t fields = ts_language_field_count(language);
  // Field ids start at 1 and 0 means no field, hence the extra slot. With 30 fields the ids are 1
  // to 30 and the vector has 31 entries, with entry 0 staying kNone.
  fields_.assign(fields + 1, Field::kNone);
  // This loop runs from row to id, the reverse of the symbol loop, because a field name has a
  // single id in the grammar.
  for (const FieldName& entry : kFieldNames) {
    // Yields 0 when the grammar has no field of that name.
    const TSFieldId id = ts_language_field_id_for_name(
        language, entry.grammar_name, static_cast<uint32_t>(std::strlen(entry.grammar_name)));
    // Skipping 0 keeps entry 0 as kNone. Otherwise a name unknown to the grammar would make
    // children without a field look as if they had one.
    if (id != 0 && id < fields_.size()) fields_[id] = entry.field;
  }
}

// Initialisation of a function-local static is thread-safe, so concurrent first callers wait for
// one construction and then share the result.
const SyntaxKindTable& SyntaxKindTable::rust() {
  static const SyntaxKindTable table(tree_sitter_rust());
  return table;
}

}  // namespace tessary::rust_analyzer
