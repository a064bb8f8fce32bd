// The provenance hash of a rule: what a derived fact's "_source" names.
#pragma once

#include <string>

#include "datalog/ast.h"

namespace quor::derive {

// 64 lowercase hexadecimal digits: the BLAKE3 digest of a canonical encoding
// of the rule. Variables are numbered by first occurrence (head, then body),
// so a consistent renaming keeps the hash; annotations, a lattice variable
// and the clause's place in the program do not enter it. Pure.
std::string rule_source_hash(const datalog::Rule& rule);

}  // namespace quor::derive
