// The built-in rule pack table, generated at build time from the pack files
// of this directory and the runtime-global catalogue (see pack_embed.cc).
#pragma once

#include <span>

#include "derive/packs.h"

namespace quor::derive::packs {

// The packs in table order.
std::span<const StdlibPack> table();

}  // namespace quor::derive::packs
