/*
 * Turns the materialize annotations of parsed rules into flat specs, with one pass for edge
 * projections and one for node projections. Both passes walk the rules in order, look up the type
 * key and then the mode, and push a spec that carries the hash of the rule's source. The first
 * error ends a pass, so a caller gets either the full list or one error. A rule with both
 * annotations is refused by the node pass alone, so a program is fully checked only after both
 * passes have run.
 */
#include "derive/materialize_spec.h"

#include <optional>

#include <fmt/format.h>

#include "derive/rule_hash.h"

namespace quor::derive {

namespace {

using common::fail;

// The result points into the rule's own annotations, so it holds only while they stay unchanged. A
// second annotation of the same kind is passed over without an error.
const Annotation* first_of(const DeriveRule& rule, Annotation::Kind kind) {
  for (const Annotation& a : rule.annotations) {
    if (a.kind == kind) return &a;
  }
  return nullptr;
}

// When a key is repeated the first pair wins: mode=additive, mode=exclusive reads as additive.
// Null means the key is absent, which differs from a present but empty value.
const std::string* value_of(const MaterializeArgs& args, std::string_view key) {
  for (const KeyValue& kv : args.pairs) {
    if (kv.first == key) return &kv.second;
  }
  return nullptr;
}

// The additive flag of a mode key, or the unknown mode's text.
DeriveResult<bool> mode_of(const MaterializeArgs& args, const char* annotation, const std::string& predicate) {
  const std::string* mode = value_of(args, "mode");
  if (mode == nullptr || *mode == "exclusive") return false;
  if (*mode == "additive") return true;
  return fail(DeriveError::materialize(
      "E-MAT-006", fmt::format("{} on predicate '{}' has unknown mode '{}' (expected \"additive\" or \"exclusive\")",
                               annotation, predicate, *mode)));
}

}  // namespace

DeriveResult<std::vector<MaterializeSpec>> check_materialize_edge(const std::vector<DeriveRule>& rules) {
  std::vector<MaterializeSpec> specs;
  for (const DeriveRule& rule : rules) {
    const Annotation* a = first_of(rule, Annotation::Kind::Materialize);
    if (a == nullptr) continue;
    const std::string& p = rule.rule.head.predicate;
    const std::string* type = value_of(a->materialize, "edge_type");
    if (type == nullptr) {
      return fail(DeriveError::materialize(
          "E-MAT-001", fmt::format("@materialize on predicate '{}' is missing the required edge_type= key", p)));
    }
    TRY_ASSIGN(const bool additive, mode_of(a->materialize, "@materialize", p));
    specs.push_back(MaterializeSpec{p, *type, rule_source_hash(rule.rule), a->materialize.meta, additive});
  }
  return specs;
}

DeriveResult<std::vector<MaterializeSpec>> check_materialize_node(const std::vector<DeriveRule>& rules) {
  std::vector<MaterializeSpec> specs;
  for (const DeriveRule& rule : rules) {
    const std::string& p = rule.rule.head.predicate;
    const Annotation* node = first_of(rule, Annotation::Kind::MaterializeNode);
    // This test comes before the node_type lookup, so a rule with both annotations and no
    // node_type gives E-MAT-011, not E-MAT-008.
    if (first_of(rule, Annotation::Kind::Materialize) != nullptr) {
      if (node == nullptr) continue;
      return fail(DeriveError::materialize(
          "E-MAT-011",
          fmt::format("rule '{}' carries both @materialize and @materialize_node: one head cannot be both an edge "
                      "projection (id endpoints in columns 0/1) and a node projection (semantic-id string in "
                      "column 0)",
                      p)));
    }
    if (node == nullptr) continue;
    const std::string* type = value_of(node->materialize, "node_type");
    if (type == nullptr) {
      return fail(DeriveError::materialize(
          "E-MAT-008",
          fmt::format("@materialize_node on predicate '{}' is missing the required node_type= key", p)));
    }
    TRY_ASSIGN(const bool additive, mode_of(node->materialize, "@materialize_node", p));
    specs.push_back(MaterializeSpec{p, *type, rule_source_hash(rule.rule), node->materialize.meta, additive});
  }
  return specs;
}

}  // namespace quor::derive
