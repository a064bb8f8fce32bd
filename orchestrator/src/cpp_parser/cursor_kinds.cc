/*
 * Maps a libclang cursor kind number to the name used in the syntax tree. The sparse list of
 * number and name pairs is spread at compile time into an array indexed by kind, so a lookup is a
 * range check and one read. Numbers that the list leaves out read as "Unknown".
 */
#include "cpp_parser/cursor_kinds.h"

#include <array>
#include <utility>

namespace tessary::cpp_parser {

namespace {

// One more than the highest kind the table can hold. It must stay above every value in kKindNames,
// whose largest is 603.
constexpr int kKindLimit = 700;

// Adding a kind means adding a pair here; the order does not matter, but for a value listed twice
// the later pair would win. Several values share "Attribute", so a name cannot always be turned
// back into one number.
constexpr std::pair<int, std::string_view> kKindNames[] = {
    {1, "UnexposedDecl"},
    {2, "StructDecl"},
    {3, "UnionDecl"},
    {4, "ClassDecl"},
    {5, "EnumDecl"},
    {6, "FieldDecl"},
    {7, "EnumConstantDecl"},
    {8, "FunctionDecl"},
    {9, "VarDecl"},
    {10, "ParamDecl"},
    {20, "TypedefDecl"},
    {21, "MethodDecl"},
    {22, "Namespace"},
    {23, "LinkageSpec"},
    {24, "ConstructorDecl"},
    {25, "DestructorDecl"},
    {26, "ConversionDecl"},
    {27, "TemplateTypeParam"},
    {28, "TemplateNonTypeParam"},
    {29, "TemplateTemplateParam"},
    {30, "FunctionTemplate"},
    {31, "ClassTemplate"},
    {32, "ClassTemplatePartialSpec"},
    {33, "NamespaceAlias"},
    {34, "UsingDirective"},
    {35, "UsingDeclaration"},
    {36, "TypeAliasDecl"},
    {39, "AccessSpecifier"},
    {43, "TypeRef"},
    {44, "BaseSpecifier"},
    {45, "TemplateRef"},
    {46, "NamespaceRef"},
    {47, "MemberRef"},
    {48, "LabelRef"},
    {49, "OverloadedDeclRef"},
    {50, "VariableRef"},
    {100, "UnexposedExpr"},
    {101, "DeclRefExpr"},
    {102, "MemberRefExpr"},
    {103, "CallExpr"},
    {105, "BlockExpr"},
    {106, "IntegerLiteral"},
    {107, "FloatingLiteral"},
    {108, "ImaginaryLiteral"},
    {109, "StringLiteral"},
    {110, "CharacterLiteral"},
    {111, "ParenExpr"},
    {112, "UnaryOperator"},
    {113, "ArraySubscriptExpr"},
    {114, "BinaryOperator"},
    {115, "CompoundAssignOperator"},
    {116, "ConditionalOperator"},
    {117, "CStyleCastExpr"},
    {118, "CompoundLiteralExpr"},
    {119, "InitListExpr"},
    {120, "AddrLabelExpr"},
    {121, "StmtExpr"},
    {122, "GenericSelectionExpr"},
    {124, "StaticCastExpr"},
    {125, "DynamicCastExpr"},
    {126, "ReinterpretCastExpr"},
    {127, "ConstCastExpr"},
    {128, "FunctionalCastExpr"},
    {129, "TypeidExpr"},
    {130, "BoolLiteral"},
    {131, "NullPtrLiteral"},
    {132, "ThisExpr"},
    {133, "ThrowExpr"},
    {134, "NewExpr"},
    {135, "DeleteExpr"},
    {136, "UnaryExpr"},
    {142, "PackExpansionExpr"},
    {143, "SizeOfPackExpr"},
    {144, "LambdaExpr"},
    {200, "UnexposedStmt"},
    {201, "LabelStmt"},
    {202, "CompoundStmt"},
    {203, "CaseStmt"},
    {204, "DefaultStmt"},
    {205, "IfStmt"},
    {206, "SwitchStmt"},
    {207, "WhileStmt"},
    {208, "DoStmt"},
    {209, "ForStmt"},
    {210, "GotoStmt"},
    {211, "IndirectGotoStmt"},
    {212, "ContinueStmt"},
    {213, "BreakStmt"},
    {214, "ReturnStmt"},
    {215, "AsmStmt"},
    {223, "CatchStmt"},
    {224, "TryStmt"},
    {225, "RangeForStmt"},
    {229, "MSAsmStmt"},
    {230, "NullStmt"},
    {231, "DeclStmt"},
    // libclang's CXCursor_TranslationUnit.
    {300, "TranslationUnit"},
    {400, "Attribute"},
    {404, "Attribute"},
    {405, "Attribute"},
    {406, "Attribute"},
    {440, "Attribute"},
    {500, "PreprocessingDirective"},
    {501, "MacroDefinition"},
    {502, "MacroExpansion"},
    {503, "IncludeDirective"},
    {601, "TypeAliasTemplateDecl"},
    {602, "StaticAssert"},
    {603, "FriendDecl"},
};

constexpr std::array<std::string_view, kKindLimit> make_table() {
  std::array<std::string_view, kKindLimit> table{};
  // Fills the gaps first, since a default string_view is empty and would give unlisted kinds an
  // empty name.
  for (auto& name : table) name = "Unknown";
  // Runs during compilation, so a listed value outside the array stops the build instead of
  // writing out of bounds.
  for (const auto& [value, name] : kKindNames) table[value] = name;
  return table;
}

constexpr std::array<std::string_view, kKindLimit> kTable = make_table();

}  // namespace

// The check keeps the index within the array: -1 and 700 stop there, while 11 passes it and reads
// the "Unknown" filler between 10 and 20. The views point at string literals, so callers may keep
// them.
std::string_view cursor_kind_name(int kind) {
  if (kind < 0 || kind >= kKindLimit) return "Unknown";
  return kTable[kind];
}

}  // namespace tessary::cpp_parser
