// Build-time generator of the built-in rule pack table.
//
//   quor_pack_embed OUTPUT.cc CATALOGUE.tsv NN_name.dl...
//
// Each pack is one Datalog file named by its place in the table and its
// name ("09_js_module_imports.dl"); the places must run 1, 2, 3, ... without
// gaps. A line that is exactly "% runtime-global catalogue" is replaced by
// the facts rtg_key(key, global) and rtg_eff(global, effects) generated from
// the catalogue, so the packs that use it share one table.
//
// Catalogue lines (blank lines and lines starting "#" are skipped):
//   global <TAB> effects [<TAB> key key ...]
// Every global is a key of itself; the further keys are package- or
// namespace-qualified call names that mean the same global. A key may
// belong to one global only, effects are comma-separated tokens of a fixed
// set. Any fault in the inputs stops the build with its file and line.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::string_view kMarker = "% runtime-global catalogue";
constexpr std::string_view kDelimiter = "PACK";

const std::set<std::string, std::less<>> kEffectTokens = {
    "PURE",           "IO",
    "MUTATION",       "THROW",
    "ASYNC",          "NONDETERMINISTIC",
    "UNKNOWN",        "SPAWN",
    "MESSAGE_PASSING", "IO:FILE:READ",
    "IO:FILE:WRITE",  "IO:PROCESS:SPAWN",
    "IO:PROCESS:STDIN_READ", "IO:PROCESS:STDIN_WRITE",
    "IO:PROCESS:STDOUT_READ", "IO:HTTP:REQUEST",
    "IO:HTTP:LISTEN", "IO:CONSOLE:WRITE",
    "IO:SOCKET:CONNECT", "IO:SOCKET:LISTEN",
    "IO:SOCKET:ACCEPT", "IO:SOCKET:READ",
    "IO:SOCKET:WRITE", "IO:ENV:READ",
    "IO:ENV:SET",
};

[[noreturn]] void die(const std::string& where, const std::string& what) {
  std::fprintf(stderr, "quor_pack_embed: %s: %s\n", where.c_str(), what.c_str());
  std::exit(1);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die(path, "cannot be read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// A name fit for a string constant of a rule: printable ASCII without
// quotes, backslashes or blanks.
bool plain_name(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c <= ' ' || c > '~' || c == '"' || c == '\\') return false;
  }
  return true;
}

// The catalogue as Datalog facts: per global its rtg_eff row and its own
// key, then its further keys.
std::string catalogue_facts(const std::string& path) {
  const std::string text = read_file(path);
  std::map<std::string, std::string, std::less<>> key_owner;
  std::string keys;
  std::string effects;
  size_t line_no = 0;
  size_t globals = 0;
  for (std::string line : split(text, '\n')) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const std::string where = path + ":" + std::to_string(line_no);
    const std::vector<std::string> fields = split(line, '\t');
    if (fields.size() < 2 || fields.size() > 3) die(where, "expected global, effects and optional keys");
    const std::string& global = fields[0];
    if (!plain_name(global)) die(where, "bad global name \"" + global + "\"");
    for (const std::string& token : split(fields[1], ',')) {
      if (!kEffectTokens.contains(token)) die(where, "unknown effect \"" + token + "\"");
    }
    std::vector<std::string> own = {global};
    if (fields.size() == 3) {
      for (const std::string& key : split(fields[2], ' ')) {
        if (!plain_name(key)) die(where, "bad key \"" + key + "\"");
        own.push_back(key);
      }
    }
    for (const std::string& key : own) {
      const auto [it, fresh] = key_owner.emplace(key, global);
      if (!fresh) die(where, "key \"" + key + "\" already belongs to \"" + it->second + "\"");
      keys += "rtg_key(\"" + key + "\", \"" + global + "\").\n";
    }
    effects += "rtg_eff(\"" + global + "\", \"" + fields[1] + "\").\n";
    ++globals;
  }
  if (globals == 0) die(path, "holds no globals");
  return "% runtime-global catalogue: " + std::to_string(globals) + " globals, " +
         std::to_string(key_owner.size()) + " keys\n" + effects + keys;
}

struct PackFile {
  std::string name;
  std::string text;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) die("usage", "quor_pack_embed OUTPUT.cc CATALOGUE.tsv NN_name.dl...");
  const std::string output = argv[1];
  const std::string facts = catalogue_facts(argv[2]);

  std::map<unsigned long, PackFile> packs;
  for (int i = 3; i < argc; ++i) {
    const std::string path = argv[i];
    const std::string stem = std::filesystem::path(path).stem().string();
    const size_t cut = stem.find('_');
    if (cut == std::string::npos || cut == 0) die(path, "name is not NN_packname.dl");
    char* end = nullptr;
    const unsigned long place = std::strtoul(stem.c_str(), &end, 10);
    if (end != stem.c_str() + cut || place == 0) die(path, "name is not NN_packname.dl");
    std::string text = read_file(path);
    std::string expanded;
    for (const std::string& line : split(text, '\n')) {
      expanded += line == kMarker ? facts : line + "\n";
    }
    expanded.pop_back();  // the newline split() added after the last line
    if (expanded.find(")" + std::string(kDelimiter) + "\"") != std::string::npos) die(path, "holds the delimiter");
    if (!packs.emplace(place, PackFile{stem.substr(cut + 1), expanded}).second) die(path, "place used twice");
  }
  if (packs.rbegin()->first != packs.size()) die("packs", "places do not run 1.." + std::to_string(packs.size()));

  std::ostringstream out;
  out << "// Generated by quor_pack_embed from server/src/derive/packs; do not edit.\n"
      << "#include \"derive/packs/pack_table.h\"\n\n"
      << "namespace quor::derive::packs {\n\n"
      << "namespace {\n\n"
      << "const StdlibPack kTable[] = {\n";
  for (const auto& [place, pack] : packs) {
    out << "    {\"" << pack.name << "\", R\"" << kDelimiter << "(" << pack.text << ")" << kDelimiter << "\"},\n";
  }
  out << "};\n\n}  // namespace\n\n"
      << "std::span<const StdlibPack> table() { return kTable; }\n\n"
      << "}  // namespace quor::derive::packs\n";

  // Written to a sibling and renamed, so an interrupted run leaves no half file.
  const std::string temp = output + ".tmp";
  {
    std::ofstream file(temp, std::ios::binary | std::ios::trunc);
    if (!file) die(temp, "cannot be written");
    file << out.str();
    if (!file.flush()) die(temp, "cannot be written");
  }
  std::error_code ec;
  std::filesystem::rename(temp, output, ec);
  if (ec) die(output, ec.message());
  return 0;
}
