// AnalyzerBinaries: the names of the external analyzer, parser and resolver
// programs (the "analyzers" section of the configuration file), and the
// lookup that turns a configured name into the program to start.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "config/log_event.h"
#include "config/yaml_decode.h"

namespace tessary::config {

// Where the lookup looks besides the name itself. Tests build one by hand;
// `from_process()` reads the running process.
struct LookupEnv {
  // Directory of the running orchestrator's executable, when known.
  std::optional<std::string> exe_dir;
  // Value of HOME, when set.
  std::optional<std::string> home;

  static LookupEnv from_process();
};

// The program to start for the configured `name`: the name itself when it
// begins with "/"; else the first regular file (links followed) among the
// executable's directory joined with `name` and HOME's ".tessary/bin/",
// ".cabal/bin/" and ".local/bin/" joined with `name`; else `name` unchanged.
// Never fails; logs a debug event on a hit.
std::string resolve_binary(std::string_view name, const LookupEnv& env,
                           const LogSink& log = default_log_sink());
// As above, with the running process's environment.
std::string resolve_binary(std::string_view name, const LogSink& log = default_log_sink());

// 27 program names, each defaulting to a bare name found at start time.
// Plain value owned by AnalyzerConfig.
struct AnalyzerBinaries {
  std::string js = "tessary-analyzer";
  std::string haskell = "haskell-analyzer";
  std::string js_resolve = "tessary-resolve";
  std::string haskell_resolve = "haskell-resolve";
  std::string rust_resolve = "tessary-rust-resolve";
  std::string java = "tessary-java-analyzer";
  std::string java_resolve = "java-resolve";
  std::string java_parser = "java-parser";
  std::string kotlin = "tessary-kotlin-analyzer";
  std::string kotlin_resolve = "kotlin-resolve";
  std::string kotlin_parser = "kotlin-parser";
  std::string jvm_cross_resolve = "jvm-cross-resolve";
  std::string python = "tessary-python-analyzer";
  std::string python_resolve = "python-resolve";
  std::string go = "tessary-go-analyzer";
  std::string go_resolve = "go-resolve";
  std::string go_parser = "go-parser";
  std::string cpp = "tessary-cpp-analyzer";
  std::string cpp_resolve = "cpp-resolve";
  std::string swift = "tessary-swift-analyzer";
  std::string swift_resolve = "swift-resolve";
  std::string swift_parser = "swift-parser";
  std::string objc = "tessary-objc-analyzer";
  std::string objc_parser = "objc-parser";
  std::string apple_cross_resolve = "apple-cross-resolve";
  std::string beam = "beam-analyzer";
  std::string beam_resolve = "beam-resolve";

  // Every field at its default.
  static AnalyzerBinaries defaults() { return AnalyzerBinaries{}; }

  // Reads the "analyzers" value: a mapping (or an empty plain value) whose
  // known keys set their fields from scalar text; unknown keys are ignored.
  static Decoded<AnalyzerBinaries> deserialize(const YamlNode& node, const std::string& path);

  // The fields in record order, by key name.
  struct Field {
    std::string_view key;
    std::string AnalyzerBinaries::*member;
  };
  static const std::array<Field, 27>& fields();

  // Accessors: resolve_binary() of the field, looked up afresh on each call.
  std::string js_binary() const { return resolve_binary(js); }
  std::string haskell_binary() const { return resolve_binary(haskell); }
  std::string js_resolve_binary() const { return resolve_binary(js_resolve); }
  std::string haskell_resolve_binary() const { return resolve_binary(haskell_resolve); }
  std::string rust_resolve_binary() const { return resolve_binary(rust_resolve); }
  std::string java_binary() const { return resolve_binary(java); }
  std::string java_resolve_binary() const { return resolve_binary(java_resolve); }
  std::string java_parser_binary() const { return resolve_binary(java_parser); }
  std::string kotlin_binary() const { return resolve_binary(kotlin); }
  std::string kotlin_resolve_binary() const { return resolve_binary(kotlin_resolve); }
  std::string kotlin_parser_binary() const { return resolve_binary(kotlin_parser); }
  std::string jvm_cross_resolve_binary() const { return resolve_binary(jvm_cross_resolve); }
  std::string python_binary() const { return resolve_binary(python); }
  std::string python_resolve_binary() const { return resolve_binary(python_resolve); }
  std::string go_binary() const { return resolve_binary(go); }
  std::string go_resolve_binary() const { return resolve_binary(go_resolve); }
  std::string go_parser_binary() const { return resolve_binary(go_parser); }
  std::string cpp_binary() const { return resolve_binary(cpp); }
  std::string cpp_resolve_binary() const { return resolve_binary(cpp_resolve); }
  std::string swift_binary() const { return resolve_binary(swift); }
  std::string swift_resolve_binary() const { return resolve_binary(swift_resolve); }
  std::string swift_parser_binary() const { return resolve_binary(swift_parser); }
  std::string objc_binary() const { return resolve_binary(objc); }
  std::string objc_parser_binary() const { return resolve_binary(objc_parser); }
  std::string apple_cross_resolve_binary() const { return resolve_binary(apple_cross_resolve); }
  std::string beam_binary() const { return resolve_binary(beam); }
  std::string beam_resolve_binary() const { return resolve_binary(beam_resolve); }

  bool operator==(const AnalyzerBinaries&) const = default;
};

}  // namespace tessary::config
