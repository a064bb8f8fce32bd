// The syntax kinds the Rust visitor reads, and the one table that maps the
// Rust grammar's node kinds onto them.
//
// The visitor never compares grammar node names: it asks for a node's
// SyntaxKind (one array lookup by the node's symbol) and for its children by
// Field. Grammar kinds the visitor has no rule for map to kOther; tokens it
// never looks at map to kToken. The table is built once per process from the
// grammar and is immutable, so it can be read from any thread.
#pragma once

#include <cstdint>
#include <vector>

#include <tree_sitter/api.h>

namespace tessary::rust_analyzer {

enum class SyntaxKind : uint8_t {
  kOther,
  kToken,
  kError,
  // Files and items.
  kSourceFile,
  kFunctionItem,
  kFunctionSignatureItem,
  kConstItem,
  kStaticItem,
  kStructItem,
  kUnionItem,
  kEnumItem,
  kEnumVariantList,
  kEnumVariant,
  kTraitItem,
  kImplItem,
  kModItem,
  kTypeItem,
  kAssociatedType,
  kForeignModItem,
  kUseDeclaration,
  kMacroInvocation,
  kAttributeItem,
  kDeclarationList,
  kFieldDeclarationList,
  kFieldDeclaration,
  kVisibilityModifier,
  kFunctionModifiers,
  kExternModifier,
  kParameters,
  kParameter,
  kSelfParameter,
  // Use trees.
  kScopedUseList,
  kUseList,
  kUseAsClause,
  kUseWildcard,
  // Statements.
  kBlock,
  kLetDeclaration,
  kExpressionStatement,
  // Expressions.
  kArrayExpression,
  kTupleExpression,
  kAssignmentExpression,
  kCompoundAssignmentExpr,
  kBinaryExpression,
  kIndexExpression,
  kRangeExpression,
  kAwaitExpression,
  kTypeCastExpression,
  kParenthesizedExpression,
  kReferenceExpression,
  kUnaryExpression,
  kTryExpression,
  kBreakExpression,
  kReturnExpression,
  kYieldExpression,
  kLetCondition,
  kLetChain,
  kAsyncBlock,
  kConstBlock,
  kTryBlock,
  kUnsafeBlock,
  kGenBlock,
  kStructExpression,
  kFieldInitializerList,
  kFieldInitializer,
  kShorthandFieldInitializer,
  kBaseFieldInitializer,
  kFieldExpression,
  kClosureExpression,
  kClosureParameters,
  kIfExpression,
  kElseClause,
  kMatchExpression,
  kMatchBlock,
  kMatchArm,
  kMatchPattern,
  kForExpression,
  kWhileExpression,
  kLoopExpression,
  kCallExpression,
  kArguments,
  kGenericFunction,
  kTokenTree,
  // Literals.
  kStringLiteral,
  kRawStringLiteral,
  kCharLiteral,
  kIntegerLiteral,
  kFloatLiteral,
  kBooleanLiteral,
  // Names and paths.
  kIdentifier,
  kScopedIdentifier,
  kSelf,
  kSuper,
  kCrate,
  kMetavariable,
  kFieldIdentifier,
  kShorthandFieldIdentifier,
  kTypeIdentifier,
  kPrimitiveType,
  kScopedTypeIdentifier,
  kGenericType,
  kGenericTypeWithTurbofish,
  kBracketedType,
  kQualifiedType,
  kTypeArguments,
  kLifetime,
  // Types.
  kReferenceType,
  kPointerType,
  kUnitType,
  kNeverType,
  kArrayType,
  kTupleType,
  kFunctionType,
  kAbstractType,
  kDynamicType,
  kBoundedType,
  kRemovedTraitBound,
  kHigherRankedTraitBound,
  // Patterns.
  kTuplePattern,
  kSlicePattern,
  kTupleStructPattern,
  kOrPattern,
  kStructPattern,
  kFieldPattern,
  kRefPattern,
  kMutPattern,
  kReferencePattern,
  kCapturedPattern,
  kGenericPattern,
  kMutableSpecifier,
  // Keyword and punctuation tokens the visitor tests for.
  kKwAsync,
  kKwUnsafe,
  kKwConst,
  kKwMove,
  kKwIf,
  kKwMatch,
  kKwFor,
  kKwWhile,
  kKwLoop,
  kKwImpl,
  kKwUse,
  kKwPub,
  kKwIn,
  kAmpersand,
  kPipe,
  kDot,
  kColonColon,
  kComma,
  kUnderscore,
};

// The grammar's fields that the visitor reads.
enum class Field : uint8_t {
  kNone,
  kAlias,
  kAlternative,
  kArgument,
  kArguments,
  kBody,
  kCondition,
  kConsequence,
  kElement,
  kField,
  kFunction,
  kLeft,
  kLength,
  kList,
  kMacro,
  kName,
  kParameters,
  kPath,
  kPattern,
  kReturnType,
  kRight,
  kTrait,
  kType,
  kTypeArguments,
  kValue,
  kCount,
};

// The mapping for one grammar, indexed by symbol and field id.
class SyntaxKindTable {
 public:
  explicit SyntaxKindTable(const TSLanguage* language);

  // The table of the Rust grammar (built on first use).
  static const SyntaxKindTable& rust();

  const TSLanguage* language() const { return language_; }

  SyntaxKind kind(TSNode node) const {
    if (ts_node_is_error(node)) return SyntaxKind::kError;
    const TSSymbol symbol = ts_node_symbol(node);
    return symbol < kinds_.size() ? kinds_[symbol] : SyntaxKind::kOther;
  }

  Field field(TSFieldId id) const {
    return id < fields_.size() ? fields_[id] : Field::kNone;
  }

 private:
  const TSLanguage* language_;
  std::vector<SyntaxKind> kinds_;
  std::vector<Field> fields_;
};

}  // namespace tessary::rust_analyzer
