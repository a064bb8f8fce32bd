// The built-in rule packs and the resolution of "@stdlib/" references.
//
// A program text that is, after trimming, "@stdlib/" and a pack name stands
// for that pack's text; an empty or all-white-space text stands for the pack
// "depends". Pack texts are constants of the engine.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/result.h"

namespace quor::derive {

struct StdlibPack {
  std::string_view name;
  std::string_view text;
};

// The packs in table order (the order the unknown-pack message lists them).
std::span<const StdlibPack> stdlib_packs();

// The program to run for text: a pack's text, or text itself (untrimmed)
// when it is no pack reference. An unknown pack gives the reply text
// "derive engine pack resolution error [E-MAT-007]: unknown stdlib pack
// \"@stdlib/{name}\"; known packs: @stdlib/a, @stdlib/b, ...".
common::Result<std::string, std::string> stdlib_pack_text(std::string_view text);

}  // namespace quor::derive
