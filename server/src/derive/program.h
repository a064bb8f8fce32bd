// DeriveProgram: a parsed derive program (pragmas, annotated rules).
//
// Plain owned data built by parser_ext::parse_program; nothing refers back
// into the program text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "datalog/ast.h"

namespace quor::derive {

// The version "#requires(engine ...)" pragmas are compared with.
inline constexpr uint64_t kEngineVersion = 2;

enum class RequiresOp { Eq, Ge, Gt, Le, Lt };

// "=", ">=", ">", "<=", "<".
const char* requires_op_text(RequiresOp op);

struct RequiresPragma {
  std::string key;  // always "engine"
  RequiresOp op = RequiresOp::Eq;
  uint64_t value = 0;
};

using KeyValue = std::pair<std::string, std::string>;

// The arguments of @materialize and @materialize_node: every key = value
// piece in source order (duplicates kept) and the names of the one meta(...)
// group.
struct MaterializeArgs {
  std::vector<KeyValue> pairs;
  std::vector<std::string> meta;
};

struct Annotation {
  enum class Kind { Tag, TagFrom, Materialize, MaterializeNode, Lattice };

  Kind kind = Kind::Tag;
  std::string tag;               // Tag: the trimmed argument text
  std::vector<KeyValue> pairs;   // TagFrom, Lattice
  MaterializeArgs materialize;   // Materialize, MaterializeNode
};

struct DeriveRule {
  std::vector<Annotation> annotations;  // written since the previous clause
  datalog::Rule rule;
  std::optional<std::string> lattice_var;  // the variable after "=>" in a lattice head
};

struct DeriveProgram {
  std::vector<RequiresPragma> pragmas;
  std::vector<DeriveRule> rules;
};

}  // namespace quor::derive
