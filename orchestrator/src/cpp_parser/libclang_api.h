// LibClang: the table of libclang functions the C/C++ front-end calls,
// resolved by name from the shared library at run time (libclang is never
// linked at build time; clang-c/Index.h gives only the types).
//
// A loaded table stays valid until the process ends: the library is never
// closed. Every function in it may be called from any thread.
#pragma once

#include <clang-c/Index.h>

namespace tessary::cpp_parser {

// X-macro of every libclang function the front-end uses.
#define TESSARY_LIBCLANG_FUNCTIONS(X)          \
  X(clang_createIndex)                         \
  X(clang_disposeIndex)                        \
  X(clang_parseTranslationUnit)                \
  X(clang_disposeTranslationUnit)              \
  X(clang_getTranslationUnitCursor)            \
  X(clang_visitChildren)                       \
  X(clang_getCursorKind)                       \
  X(clang_getCursorSpelling)                   \
  X(clang_getCursorLocation)                   \
  X(clang_getExpansionLocation)                \
  X(clang_getFileLocation)                     \
  X(clang_getCursorExtent)                     \
  X(clang_getRangeStart)                       \
  X(clang_getRangeEnd)                         \
  X(clang_getRange)                            \
  X(clang_Location_isFromMainFile)             \
  X(clang_getFile)                             \
  X(clang_getLocationForOffset)                \
  X(clang_getNullLocation)                     \
  X(clang_getSkippedRanges)                    \
  X(clang_disposeSourceRangeList)              \
  X(clang_getCString)                          \
  X(clang_disposeString)                       \
  X(clang_getCursorType)                       \
  X(clang_getTypeSpelling)                     \
  X(clang_getCursorResultType)                 \
  X(clang_getCursorReferenced)                 \
  X(clang_Cursor_isNull)                       \
  X(clang_tokenize)                            \
  X(clang_getTokenKind)                        \
  X(clang_getTokenSpelling)                    \
  X(clang_getTokenLocation)                    \
  X(clang_disposeTokens)                       \
  X(clang_getCXXAccessSpecifier)               \
  X(clang_Cursor_getStorageClass)              \
  X(clang_Cursor_isAnonymous)                  \
  X(clang_CXXRecord_isAbstract)                \
  X(clang_isCursorDefinition)                  \
  X(clang_getEnumDeclIntegerType)              \
  X(clang_EnumDecl_isScoped)                   \
  X(clang_CXXField_isMutable)                  \
  X(clang_getFieldDeclBitWidth)                \
  X(clang_Cursor_isBitField)                   \
  X(clang_getCursorSemanticParent)             \
  X(clang_getEnumConstantDeclValue)            \
  X(clang_CXXMethod_isStatic)                  \
  X(clang_Cursor_isFunctionInlined)            \
  X(clang_CXXMethod_isVirtual)                 \
  X(clang_CXXMethod_isConst)                   \
  X(clang_CXXMethod_isPureVirtual)             \
  X(clang_isFunctionTypeVariadic)              \
  X(clang_isConstQualifiedType)                \
  X(clang_getTypedefDeclUnderlyingType)        \
  X(clang_Cursor_isInlineNamespace)            \
  X(clang_CXXConstructor_isConvertingConstructor) \
  X(clang_CXXMethod_isDefaulted)               \
  X(clang_CXXConstructor_isCopyConstructor)    \
  X(clang_CXXConstructor_isMoveConstructor)    \
  X(clang_isVirtualBase)                       \
  X(clang_Cursor_isMacroFunctionLike)          \
  X(clang_getIncludedFile)                     \
  X(clang_getFileName)                         \
  X(clang_File_isEqual)                        \
  X(clang_saveTranslationUnit)                 \
  X(clang_getNumDiagnostics)                   \
  X(clang_getDiagnostic)                       \
  X(clang_getDiagnosticSeverity)               \
  X(clang_getDiagnosticSpelling)               \
  X(clang_getDiagnosticLocation)               \
  X(clang_disposeDiagnostic)                   \
  X(clang_getCursorLexicalParent)              \
  X(clang_getSpecializedCursorTemplate)        \
  X(clang_equalLocations)

// One pointer for each name in the list above. The loader expands the same list, so a function
// added there gets both its member here and its lookup by name with no further edit. A
// default-made table holds only null pointers. open_libclang hands one out only when every lookup
// gave an address, so callers that got their table from it need no null test before a call. The
// other side of that rule is that one name the library lacks fails the whole load. Copies hold the
// same plain addresses and stay valid as long as the library stays open.
struct LibClang {
// decltype takes the exact signature from the declaration in clang-c/Index.h, and since its
// operand is never evaluated, the program gets no link-time reference to the function. For
// example, clang_createIndex becomes a null member of type CXIndex (*)(int, int) with that same
// name. The leading :: names the global function rather than the member being declared. A name
// that the header does not declare stops the compilation here.
#define TESSARY_LIBCLANG_MEMBER(name) decltype(&::name) name = nullptr;
  // The list puts no separator between its entries, so the semicolon has to come from the member
  // macro. That helper is undefined again straight after, while the list macro stays defined for
  // the loader to expand.
  TESSARY_LIBCLANG_FUNCTIONS(TESSARY_LIBCLANG_MEMBER)
#undef TESSARY_LIBCLANG_MEMBER
};

}  // namespace tessary::cpp_parser
