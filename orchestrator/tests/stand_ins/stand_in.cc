// A stand-in for the external parser and analyzer programs, speaking their
// protocol: "--daemon" frames (4-byte big-endian length + JSON) on standard
// input and output, or one JSON request on standard input and one reply on
// standard output per process.
//
// The role comes from the program's file name (tests start it through
// links): a name containing "parser" is a parser, any other an analyzer;
// "objc-parser" and "swift-parser" take the file to parse as their argument
// when run once per file. Behaviours are chosen by tokens after a "+" in the
// name ("go-parser+hang") or by "--mode=token,token" arguments:
//
//   echo           daemon: reply with the request payload
//   header         daemon: reply with the request's 4 length bytes, "0,0,1,44"
//   env            daemon: reply with TESSARY_EFFECTS_DB "|" TESSARY_SKIP_RESOLVE_STEPS
//   pid            daemon: prefix each reply with "<pid>:"
//   delay=MS       wait MS milliseconds before each reply
//   hang           never answer (exit at the end of input)
//   once=PATH      apply hang and delay only while PATH does not exist; the
//                  process that applies them creates PATH holding its pid
//   ignore-eof     keep running after the end of input
//   exit-after=N   exit after answering N requests
//   hang-after=N   answer N requests, then never answer (exit at the end of input)
//   mid-frame      send a length and part of the payload, then exit
//   no-reply-exit  exit after reading a request, without answering
//   oversized      announce a reply of 200,000,000 bytes
//   bare-json      write a JSON reply without its length prefix
//   exit=N         one-shot: print a valid reply, then exit with status N
//   garbage        one-shot: print 300 bytes that are not JSON
//   bare-tree      one-shot path-argument parser: print the tree alone
//   status=TEXT    parser: answer with this status and an error text
//
// The source language of the stand-ins: a line "fn NAME" declares a
// function. A file whose name contains "unparsable" makes the parser fail,
// "broken" makes the analyzer fail.
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;

struct Behaviour {
  std::string name;  // program file name without the "+..." part
  bool parser = false;
  bool path_argument = false;
  std::map<std::string, std::string> modes;

  bool has(const std::string& mode) const { return modes.count(mode) != 0; }
  long number(const std::string& mode, long fallback) const {
    auto it = modes.find(mode);
    return it == modes.end() ? fallback : std::strtol(it->second.c_str(), nullptr, 10);
  }
};

void add_modes(Behaviour& b, const std::string& list) {
  std::stringstream in(list);
  std::string token;
  while (std::getline(in, token, ',')) {
    const size_t eq = token.find('=');
    if (eq == std::string::npos) {
      b.modes[token] = "";
    } else {
      b.modes[token.substr(0, eq)] = token.substr(eq + 1);
    }
  }
}

bool read_exact(char* out, size_t size) {
  while (size > 0) {
    const ssize_t n = ::read(STDIN_FILENO, out, size);
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void write_all(const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(STDOUT_FILENO, data.data() + done, data.size() - done);
    if (n <= 0) std::exit(1);
    done += static_cast<size_t>(n);
  }
}

std::string frame(const std::string& payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + payload;
}

[[noreturn]] void sleep_forever() {
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(60));
}

// Functions declared in a stand-in source: "fn NAME" at the start of a line.
json functions_of(const std::string& source) {
  json functions = json::array();
  std::stringstream in(source);
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (line.rfind("fn ", 0) != 0) continue;
    size_t end = 3;
    while (end < line.size() && (std::isalnum(static_cast<unsigned char>(line[end])) || line[end] == '_')) ++end;
    functions.push_back({{"name", line.substr(3, end - 3)}, {"line", number}, {"end", end}});
  }
  return functions;
}

json parse_reply(const Behaviour& b, const std::string& file, const std::string& source) {
  if (b.has("status")) return {{"status", b.modes.at("status")}, {"error", "stand-in parser refused " + file}};
  if (file.find("unparsable") != std::string::npos) {
    return {{"status", "error"}, {"error", "syntax error in " + file}};
  }
  return {{"status", "ok"}, {"ast", {{"type", "File"}, {"functions", functions_of(source)}}}};
}

// The FileAnalysis of one file: its module, one FUNCTION node per declared
// function (no CONTAINS edges: the orchestrator adds them) and the first
// function as the file's one export.
// The module node's metadata says what the request carried ("ast": the
// JSON type of the tree, or "source").
json analysis_of(const std::string& file, const json& functions, const std::string& input) {
  const std::string module = "MODULE#" + file;
  json nodes = json::array();
  nodes.push_back({{"id", module}, {"type", "MODULE"}, {"name", file}, {"file", file}, {"line", 1},
                   {"column", 0}, {"exported", true}, {"metadata", {{"input", input}}}});
  json exports = json::array();
  for (const json& f : functions) {
    const std::string name = f.at("name");
    const std::string id = file + "->FUNCTION->" + name;
    nodes.push_back({{"id", id}, {"type", "FUNCTION"}, {"name", name}, {"file", file}, {"line", f.at("line")},
                     {"column", 0}, {"endLine", f.at("line")}, {"endColumn", f.at("end")}, {"exported", false},
                     {"metadata", {{"stand_in", true}}}});
    if (exports.empty()) exports.push_back({{"name", name}, {"nodeId", id}, {"kind", "function"}});
  }
  return {{"file", file}, {"moduleId", module}, {"nodes", nodes}, {"edges", json::array()}, {"exports", exports}};
}

// What the analyzer answers a request {"file", "ast"} or {"file", "source"}.
json analyze(const json& request, bool& failed) {
  const std::string file = request.value("file", "");
  failed = file.find("broken") != std::string::npos;
  if (failed) return {{"status", "error"}, {"error", "stand-in analyzer cannot analyse " + file}};
  json functions = json::array();
  std::string input = "nothing";
  if (request.contains("source")) {
    functions = functions_of(request.at("source").get<std::string>());
    input = "source";
  } else if (request.contains("ast")) {
    const json& ast = request.at("ast");
    input = std::string("ast ") + ast.type_name();
    if (ast.is_object()) functions = ast.value("functions", json::array());
  }
  return {{"status", "ok"}, {"result", analysis_of(file, functions, input)}};
}

const char* env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

// Whether "hang" and "delay" apply to this process: always, unless "once"
// names a marker that another process already created.
bool misbehaves(const Behaviour& b) {
  if (!b.has("once")) return true;
  const std::string& marker = b.modes.at("once");
  if (std::ifstream(marker).good()) return false;
  std::ofstream(marker) << ::getpid();
  return true;
}

std::string answer(const Behaviour& b, const std::string& payload, const char header[4]) {
  if (b.has("echo")) return payload;
  if (b.has("header")) {
    std::string out;
    for (int i = 0; i < 4; ++i) {
      out += (i ? "," : "") + std::to_string(static_cast<unsigned char>(header[i]));
    }
    return out;
  }
  if (b.has("env")) return std::string(env_or_empty("TESSARY_EFFECTS_DB")) + "|" +
                              env_or_empty("TESSARY_SKIP_RESOLVE_STEPS");
  const json request = json::parse(payload);
  if (b.parser) return parse_reply(b, request.value("file", ""), request.value("source", "")).dump();
  bool failed = false;
  return analyze(request, failed).dump();
}

int run_daemon(const Behaviour& b) {
  long answered = 0;
  for (;;) {
    char header[4];
    if (!read_exact(header, 4)) break;
    const uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(header[0])) << 24) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(header[1])) << 16) |
                       (static_cast<uint32_t>(static_cast<unsigned char>(header[2])) << 8) |
                       static_cast<uint32_t>(static_cast<unsigned char>(header[3]));
    std::string payload(n, '\0');
    if (!read_exact(payload.data(), n)) break;
    const bool misbehave = (b.has("hang") || b.has("delay")) && misbehaves(b);
    if (misbehave && b.has("hang")) continue;
    if (b.has("hang-after") && answered >= b.number("hang-after", 1)) continue;
    if (b.has("no-reply-exit")) return 0;
    if (misbehave) std::this_thread::sleep_for(std::chrono::milliseconds(b.number("delay", 0)));
    std::string reply = answer(b, payload, header);
    if (b.has("pid")) reply = std::to_string(::getpid()) + ":" + reply;
    if (b.has("mid-frame")) {
      write_all(frame(reply).substr(0, 4 + reply.size() / 2));
      return 3;
    }
    if (b.has("oversized")) {
      write_all(std::string("\x0b\xeb\xc2\x00", 4) + reply);
      continue;
    }
    write_all(b.has("bare-json") ? reply : frame(reply));
    ++answered;
    if (b.has("exit-after") && answered >= b.number("exit-after", 1)) return 0;
  }
  if (b.has("ignore-eof")) sleep_forever();
  return 0;
}

int run_once(const Behaviour& b, const std::vector<std::string>& args) {
  if (b.has("hang") && misbehaves(b)) sleep_forever();
  if (b.has("garbage")) {
    // A program that answers garbage still reads its request first, as a
    // real one would: otherwise the caller's write could fail or not,
    // depending on which of the two runs first.
    if (!(b.parser && b.path_argument)) std::string((std::istreambuf_iterator<char>(std::cin)), {});
    std::cout << std::string(300, 'x');
    return 0;
  }
  json reply;
  bool failed = false;
  if (b.parser && b.path_argument) {
    const std::string file = args.empty() ? "" : args[0];
    std::ifstream in(file, std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), {});
    reply = parse_reply(b, file, source);
    if (b.has("bare-tree") && reply.contains("ast")) reply = reply.at("ast");
  } else {
    const std::string input((std::istreambuf_iterator<char>(std::cin)), {});
    const json request = json::parse(input);
    if (b.parser) {
      reply = parse_reply(b, request.value("file", ""), request.value("source", ""));
    } else {
      reply = analyze(request, failed);
      if (!failed) reply = reply.at("result");
    }
  }
  if (failed) {
    std::cerr << reply.at("error").get<std::string>() << "\n";
    return 3;
  }
  std::cout << reply.dump() << "\n";
  return static_cast<int>(b.number("exit", 0));
}

}  // namespace

int main(int argc, char** argv) {
  Behaviour b;
  std::string name = argv[0];
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  if (const size_t plus = name.find('+'); plus != std::string::npos) {
    add_modes(b, name.substr(plus + 1));
    name = name.substr(0, plus);
  }
  b.name = name;
  b.parser = name.find("parser") != std::string::npos;
  b.path_argument = name == "objc-parser" || name == "swift-parser";
  bool daemon = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--daemon") {
      daemon = true;
    } else if (arg.rfind("--mode=", 0) == 0) {
      add_modes(b, arg.substr(7));
    } else if (arg.rfind("-", 0) == 0) {
      // Like any program with options: an unknown one is refused.
      std::cerr << "unknown option " << arg << "\n";
      return 64;
    } else {
      args.push_back(arg);
    }
  }
  try {
    return daemon ? run_daemon(b) : run_once(b, args);
  } catch (const std::exception& e) {
    std::cerr << "stand-in failed: " << e.what() << "\n";
    return 70;
  }
}
