// MaterializeSpec: the checked form of one @materialize or
// @materialize_node annotation, and the two checks that build them.
#pragma once

#include <string>
#include <vector>

#include "derive/errors.h"
#include "derive/program.h"

namespace quor::derive {

struct MaterializeSpec {
  std::string predicate;          // head predicate of the annotated rule
  std::string type;               // edge_type= or node_type= value
  std::string source;             // rule_source_hash of the rule
  std::vector<std::string> meta;  // meta(...) column names in source order
  bool additive = false;          // mode "additive"; "exclusive" and no mode give false

  bool operator==(const MaterializeSpec&) const = default;
};

// One spec per rule that carries @materialize (its first one), in rule
// order; or the first E-MAT-001 (no edge_type) or E-MAT-006 (unknown mode).
DeriveResult<std::vector<MaterializeSpec>> check_materialize_edge(const std::vector<DeriveRule>& rules);

// One spec per rule that carries @materialize_node and no @materialize, in
// rule order; or the first E-MAT-011 (both annotations), E-MAT-008 (no
// node_type) or E-MAT-006.
DeriveResult<std::vector<MaterializeSpec>> check_materialize_node(const std::vector<DeriveRule>& rules);

}  // namespace quor::derive
