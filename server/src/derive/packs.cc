/*
 * Resolves a program text to the rules to run by trimming it, testing it for the pack prefix and
 * searching the generated table by name. Text without the prefix passes through unchanged, and a
 * failed search gives a message built from the same table.
 */
#include "derive/packs.h"

#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "derive/packs/pack_table.h"
#include "derive/parser_ext.h"

namespace quor::derive {

namespace {

constexpr std::string_view kPrefix = "@stdlib/";

std::string unknown_pack(std::string_view name) {
  std::vector<std::string> known;
  for (const StdlibPack& p : stdlib_packs()) known.push_back(fmt::format("{}{}", kPrefix, p.name));
  return fmt::format(
      "derive engine pack resolution error [E-MAT-007]: unknown stdlib pack \"{}{}\"; known packs: {}", kPrefix,
      name, fmt::join(known, ", "));
}

common::Result<std::string, std::string> pack_named(std::string_view name) {
  for (const StdlibPack& p : stdlib_packs()) {
    if (p.name == name) return std::string(p.text);
  }
  return common::fail(unknown_pack(name));
}

}  // namespace

std::span<const StdlibPack> stdlib_packs() { return packs::table(); }

// The name is whatever follows the prefix, compared exactly: "@stdlib/depends" looks up "depends",
// while "@stdlib/Depends" is a different name.
common::Result<std::string, std::string> stdlib_pack_text(std::string_view text) {
  const std::string_view trimmed = parser_ext::trim(text);
  if (trimmed.empty()) return pack_named("depends");
  if (trimmed.size() < kPrefix.size() || trimmed.substr(0, kPrefix.size()) != kPrefix) return std::string(text);
  return pack_named(trimmed.substr(kPrefix.size()));
}

}  // namespace quor::derive
