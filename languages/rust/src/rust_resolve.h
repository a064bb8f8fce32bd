// Cross-file resolution of a Rust workspace from the nodes the orchestrator
// streams (every Rust node of the graph and the ASSIGNED_FROM edges):
//   - modules: each crate is a folder with src/lib.rs or src/main.rs (a
//     workspace puts them under crates/*/src/ or anywhere else); a file's
//     module path follows from its path below src/ (x.rs, x/mod.rs);
//   - `use` bindings: crate::, self::, super::, a workspace crate by its
//     package name (Cargo.toml, else its folder's name with "-" as "_"),
//     items of the file, re-exports (`pub use`) and globs;
//   - calls: a path call (`f`, `m::f`, `Type::f`, `Self::f`) to the
//     function the path names, a method call to the impl of the receiver's
//     type where it is known (self, a typed binding or parameter, a binding
//     made by `Type::..(..)` or a field of self with a type), to a trait's
//     default method when the type's impls lack it;
//   - trait impls: the type IMPLEMENTS the trait its path names, and each
//     method of the impl IMPLEMENTS the trait's method of that name.
// An edge is emitted only when one target is decided; nothing is guessed
// by name alone. Pure functions of their input.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "request_records.h"

namespace tessary::rust_resolve {

struct Edge {
  std::string src;
  std::string dst;
  std::string type;
  nlohmann::json metadata;
};

// Package names by crate folder ("" for the project root), read from the
// Cargo.toml files that `read_file` gives (path relative to the project
// root, nothing when absent).
using CrateNames = std::map<std::string, std::string>;

// The edges of one command: "rust-cross-methods" resolves everything
// above; "rust-globals" has nothing to add for Rust and gives no edges; any
// other command is an error (nothing).
struct CommandResult {
  bool known = true;
  std::vector<Edge> edges;
};
CommandResult resolve_command(const std::string& cmd, RequestRecords& request, const CrateNames& names);

// The same over nodes and edges given as JSON arrays of request objects.
CommandResult resolve_command(const std::string& cmd, const nlohmann::json& nodes, const nlohmann::json& edges,
                              const CrateNames& names);

// The crate folders of the nodes' files (folders holding src/lib.rs or
// src/main.rs), for which package names can be looked up.
std::vector<std::string> crate_dirs(const RequestRecords& request);

// The [package] name of a Cargo.toml text, when it has one.
std::string package_name(const std::string& cargo_toml);

// Starts reading the state kept at `path` on a thread of its own, before a
// request comes: a later request that keeps its state at `path` takes what
// was read when the file there is still the one read (the same file, size
// and modification time), and reads it again otherwise. Called once, before
// the first request.
void preload_state(const std::string& path);

// The threads a request's nodes are worked on: 0 (the default) takes one
// for a small request and up to eight, by the machine's cores, for many
// nodes; any other number is taken for every request. The reply is the
// same whatever the number.
void set_threads(size_t threads);

// The nodes resolved together in one part, with caches of their own: 0
// (the default) takes the resolver's own size. For tests, to resolve a
// small workspace in many parts; the reply is the same whatever the size
// and the thread count.
void set_part_nodes(size_t nodes);

// How many times, since the process started, the modules of a request's
// files were found by the files' numbers (which kept facts give) rather
// than by their texts: for tests, which cannot tell the two apart by the
// reply.
uint64_t modules_found_by_number();

// The reply to one request payload (MessagePack): {"status": "ok",
// "commands": [emit_edge records]} or {"status": "error", "error": text}.
// `read_file` gives Cargo.toml texts by path.
std::string handle_request(std::string_view payload, const std::function<std::string(const std::string&)>& read_file);

}  // namespace tessary::rust_resolve
