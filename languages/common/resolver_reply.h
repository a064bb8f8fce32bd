// The resolvers' side of the resolver exchange: a MessagePack request map
// {"cmd", "nodes", ...} in, a MessagePack reply {"status": "ok",
// "commands": [...]} or {"status": "error", "error": text} out.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tessary::lang {

// The MessagePack text of a reply, and of an error reply
// {"status": "error", "error": message}.
std::string to_msgpack_text(const nlohmann::json& reply);
std::string error_reply_text(std::string_view message);

// One emitted edge as a reply command; `metadata` is written as JSON text.
nlohmann::json emit_edge(const std::string& src, const std::string& dst, const std::string& type,
                         const nlohmann::json& metadata);

// Decodes `payload`, hands a request map with "cmd" to `commands_for`,
// which returns the commands of the reply (an array), and encodes the
// reply. A payload that is no such map, or a handler that throws, gets an
// error reply "invalid request: ...".
std::string answer_resolve_request(std::string_view payload,
                                   const std::function<nlohmann::json(const nlohmann::json& request)>& commands_for);

// Largest request a resolver accepts: a whole-program request carries every
// node of its languages, far more than one file's tree.
inline constexpr size_t kMaxResolverRequestBytes = size_t{1} << 30;

// The main of a resolver program: run_worker with MessagePack error replies
// and requests up to kMaxResolverRequestBytes.
int run_resolver(int argc, char** argv, const std::function<std::string(std::string_view payload)>& handler);

}  // namespace tessary::lang
