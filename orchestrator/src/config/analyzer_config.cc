/*
 * Turns the project's YAML configuration into an AnalyzerConfig and checks it against the file
 * system. AnalyzerConfig::load drives the steps in order: read_config_text fetches the text,
 * decode parses it and fills the records, settle_root makes the root canonical, and the include
 * list is checked last. The record decoders start from default-constructed values and overwrite
 * the fields whose keys appear, so defaults live in the struct definitions. A failure in reading
 * or decoding becomes the cause of the ConfigError that load returns. choose_socket works on the
 * finished configuration.
 */
#include "config/analyzer_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "config/path_text.h"
#include "config/yaml_decode.h"
#include "config/yaml_document.h"

namespace tessary::config {

namespace {

using VoidDecoded = common::Result<void, DecodeError>;

// Matches the two spellings exactly, so `Streaming` is refused as an unknown variant. The kind is
// tested first, so that a node that is not a scalar gets a type error instead of a complaint about
// its text.
Decoded<PluginMode> decode_mode(const YamlNode& node, const std::string& path) {
  if (node.kind != YamlNode::Kind::kScalar) {
    return common::fail(invalid_type(node, path, "`streaming` or `batch`"));
  }
  if (node.text == "streaming") return PluginMode::kStreaming;
  if (node.text == "batch") return PluginMode::kBatch;
  return common::fail(decode_error(
      node, path, fmt::format("unknown variant `{}`, expected `streaming` or `batch`", node.text)));
}

// visit_record passes the lambda a key's index in kKeys, and `seen` uses the same index. The order
// of kKeys, the case numbers and the `seen` tests must change together: swapping the first two
// rows alone would store the command in `name`.
Decoded<PluginConfig> decode_plugin(const YamlNode& node, const std::string& path) {
  static constexpr std::array<FieldKey, 6> kKeys{{{"name", {}},
                                                  {"command", {}},
                                                  {"query", {}},
                                                  {"depends_on", {}},
                                                  {"mode", {}},
                                                  {"timeout_secs", {}}}};
  PluginConfig out;
  TRY_ASSIGN(auto seen, visit_record(node, path, "struct PluginConfig", kKeys,
                                     [&](size_t i, const YamlNode& v, const std::string& at) -> VoidDecoded {
                                       switch (i) {
                                         case 0: { TRY_ASSIGN(out.name, decode_text(v, at, "a string")); break; }
                                         case 1: { TRY_ASSIGN(out.command, decode_text(v, at, "a string")); break; }
                                         case 2: { TRY_ASSIGN(out.query, decode_optional_text(v, at, "a string")); break; }
                                         case 3: { TRY_ASSIGN(out.depends_on, decode_string_list(v, at)); break; }
                                         case 4: { TRY_ASSIGN(out.mode, decode_mode(v, at)); break; }
                                         case 5: { TRY_ASSIGN(out.timeout_secs, decode_optional_u64(v, at)); break; }
                                       }
                                       return {};
                                     }));
  // Tested after the visit, so a malformed value is reported ahead of a missing key.
  if (!seen[0]) return common::fail(missing_field(node, path, "name"));
  if (!seen[1]) return common::fail(missing_field(node, path, "command"));
  return out;
}

// Follows decode_plugin, index for index. An absent `entry_point` is no error, because
// ServiceConfig already holds "src/index.ts" for it.
Decoded<ServiceConfig> decode_service(const YamlNode& node, const std::string& path) {
  static constexpr std::array<FieldKey, 3> kKeys{
      {{"name", {}}, {"path", {}}, {"entry_point", "entryPoint"}}};
  ServiceConfig out;
  TRY_ASSIGN(auto seen, visit_record(node, path, "struct ServiceConfig", kKeys,
                                     [&](size_t i, const YamlNode& v, const std::string& at) -> VoidDecoded {
                                       switch (i) {
                                         case 0: { TRY_ASSIGN(out.name, decode_text(v, at, "a string")); break; }
                                         case 1: { TRY_ASSIGN(out.path, decode_text(v, at, "a string")); break; }
                                         case 2: { TRY_ASSIGN(out.entry_point, decode_text(v, at, "a string")); break; }
                                       }
                                       return {};
                                     }));
  if (!seen[0]) return common::fail(missing_field(node, path, "name"));
  if (!seen[1]) return common::fail(missing_field(node, path, "path"));
  return out;
}

// A size in KiB that the pipeline turns into bytes: refused when the bytes
// would not fit in 64 bits, instead of wrapping to a small limit.
Decoded<uint64_t> decode_kb(const YamlNode& node, const std::string& path) {
  TRY_ASSIGN(const uint64_t kb, decode_u64(node, path));
  // Rounds down to 18014398509481983. That many KiB still fits in 64 bits as bytes; one more is
  // 2^54 KiB, or 2^64 bytes, which would wrap to 0.
  constexpr uint64_t kMaxKb = UINT64_MAX / 1024;
  if (kb > kMaxKb) {
    return common::fail(decode_error(
        node, path, fmt::format("invalid value: {} KiB is more than the largest size, {} KiB", kb, kMaxKb)));
  }
  return kb;
}

// Decodes the top-level record; its path is empty because no key leads to it. Nested records go
// through decode_plugin, decode_service and AnalyzerBinaries::deserialize, and an error in one of
// them ends the whole decoding.
Decoded<AnalyzerConfig> decode_config(const YamlNode& node) {
  static constexpr std::array<FieldKey, 11> kKeys{{{"root", {}},
                                                   {"include", {}},
                                                   {"exclude", {}},
                                                   {"plugins", {}},
                                                   {"quor_socket", {}},
                                                   {"analyzers", {}},
                                                   {"services", {}},
                                                   {"authority", {}},
                                                   {"aliases", {}},
                                                   {"max_file_size_kb", "maxFileSizeKb"},
                                                   {"max_ast_size_kb", "maxAstSizeKb"}}};
  AnalyzerConfig out;
  TRY_ASSIGN(auto seen, visit_record(node, "", "struct AnalyzerConfig", kKeys,
                                     [&](size_t i, const YamlNode& v, const std::string& at) -> VoidDecoded {
                                       switch (i) {
                                         case 0: { TRY_ASSIGN(out.root, decode_text(v, at, "path string")); break; }
                                         case 1: { TRY_ASSIGN(out.include, decode_string_list(v, at)); break; }
                                         case 2: { TRY_ASSIGN(out.exclude, decode_string_list(v, at)); break; }
                                         case 3: { TRY_ASSIGN(out.plugins, decode_list<PluginConfig>(v, at, decode_plugin)); break; }
                                         case 4: { TRY_ASSIGN(out.quor_socket, decode_optional_text(v, at, "path string")); break; }
                                         case 5: { TRY_ASSIGN(out.analyzers, AnalyzerBinaries::deserialize(v, at)); break; }
                                         case 6: { TRY_ASSIGN(out.services, decode_list<ServiceConfig>(v, at, decode_service)); break; }
                                         case 7: { TRY_ASSIGN(out.authority, decode_optional_text(v, at, "a string")); break; }
                                         case 8: { TRY_ASSIGN(out.aliases, decode_string_map(v, at)); break; }
                                         case 9: { TRY_ASSIGN(out.max_file_size_kb, decode_kb(v, at)); break; }
                                         case 10: { TRY_ASSIGN(out.max_ast_size_kb, decode_kb(v, at)); break; }
                                       }
                                       return {};
                                     }));
  // Catches an absent key. A list that is present but empty passes here and is refused by load
  // with another message.
  if (!seen[1]) return common::fail(missing_field(node, "", "include"));
  return out;
}


// Parent directory of `path` as text; empty for a bare file name.
std::string parent_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // A slash at index 0 needs its own case: for "/a.yaml", substr(0, 0) would be empty, and
  // settle_root would then take a relative root from the working directory instead of "/".
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The configuration file's text. Only a regular file of at most 16 MiB is
// read: a device (/dev/zero), a FIFO or a huge file is refused before any
// reading, so a wrong --config cannot make the run read for ever.
constexpr uint64_t kMaxConfigBytes = uint64_t{16} << 20;

// Inspects the file through a descriptor, then leaves the reading to read_utf8_file, which opens
// the path itself and refuses text that is not UTF-8. Errors here don't name the path, because
// load adds it in the message above them.
common::Result<std::string, std::string> read_config_text(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return common::fail(std::string(std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return common::fail(std::string(std::strerror(err)));
  }
  ::close(fd);
  // Comes before the size test, since the size reported for a device or FIFO says nothing about
  // how much a read would return.
  if (!S_ISREG(st.st_mode)) return common::fail(std::string("not a regular file"));
  // The limit is inclusive: 16777216 bytes pass, 16777217 are refused.
  if (static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
    return common::fail(fmt::format("the file is {} bytes, more than the {} bytes a configuration may have",
                                    st.st_size, kMaxConfigBytes));
  }
  auto text = read_utf8_file(path);
  // The file may change after fstat, so the limit is applied again to the text actually obtained.
  if (text.ok() && text.value().size() > kMaxConfigBytes) {
    return common::fail(fmt::format("the file grew past the {} bytes a configuration may have", kMaxConfigBytes));
  }
  return text;
}

// Replaces config.root with its canonical path. With root ".." in "/work/app/tessary.config.yaml",
// the joined text "/work/app/.." resolves to "/work" if no links are involved. When the directory
// test fails, config.root has already been changed, so the caller should drop the config, as load
// does.
common::Result<void, ConfigError> settle_root(AnalyzerConfig& config, const std::string& path) {
  std::string root = config.root;
  // A relative root counts from the configuration file's directory, not from the working
  // directory.
  if (root.empty() || root.front() != '/') root = join_text(parent_of(path), root);
  // An empty joined root is the working directory, as the file system reads it.
  const std::string lookup = root.empty() ? "." : root;
  char resolved[PATH_MAX];
  if (::realpath(lookup.c_str(), resolved) == nullptr) {
    return common::fail(ConfigError{
        fmt::format("Config 'root' directory does not exist or is not accessible: {}", root),
        std::string(std::strerror(errno))});
  }
  config.root = resolved;
  struct stat st {};
  // realpath also succeeds for a regular file, so being a directory needs a test of its own.
  if (::stat(config.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return common::fail(
        ConfigError{fmt::format("Config 'root' must be a directory, got: {}", config.root), {}});
  }
  return {};
}

}  // namespace

// Leaves `root` as written and accepts an empty `include` list; those checks belong to load.
common::Result<AnalyzerConfig, std::string> AnalyzerConfig::decode(std::string_view text) {
  auto document = parse_yaml_document(text);
  if (!document.ok()) return common::fail(std::move(document).error());
  // A stream without documents is one empty document: an empty mapping.
  const YamlNode empty;
  // `top` borrows from `document` or `empty`, so both must outlive the decode_config call.
  const YamlNode& top = document.value() ? **document.value() : empty;
  auto decoded = decode_config(top);
  if (!decoded.ok()) return common::fail(decoded.error().to_string());
  return std::move(decoded).value();
}

common::Result<AnalyzerConfig, ConfigError> AnalyzerConfig::load(const std::string& path) {
  auto text = read_config_text(path);
  if (!text.ok()) {
    return common::fail(ConfigError{fmt::format("Failed to read config: {}", path), text.error()});
  }
  auto decoded = decode(text.value());
  if (!decoded.ok()) {
    return common::fail(ConfigError{fmt::format("Failed to parse config: {}", path), decoded.error()});
  }
  AnalyzerConfig config = std::move(decoded).value();
  // Runs before the include test, so a file with a bad root and an empty include list reports the
  // root.
  TRY(settle_root(config, path));
  if (config.include.empty()) {
    return common::fail(ConfigError{"Config must have at least one 'include' pattern", {}});
  }
  return config;
}

std::string choose_socket(const std::optional<std::string>& cli_socket,
                          const AnalyzerConfig& config) {
  // Tests for a value, not for text: an empty command-line socket counts as given and is returned.
  if (cli_socket) return *cli_socket;
  if (config.quor_socket) return *config.quor_socket;
  // Reached when `quor_socket` is null. An absent key already received this same path from the
  // AnalyzerConfig default, so changing one literal alone would make null and absent differ.
  return "/tmp/quor.sock";
}

}  // namespace tessary::config
