/*
 * Builds the client's errors and turns them into text. Each factory stores its arguments as one
 * alternative of the variant details_, and message(), cause() and debug() visit that variant, so
 * the stored type alone decides the wording. server_code() looks at the same variant without a
 * visit and hands out a pointer into it.
 */
#include "quor/client_error.h"

#include <fmt/format.h>

#include "quor/quoted_text.h"

namespace tessary::quor {

namespace {

// An optional code as the messages show it: None, or Some("CODE").
std::string optional_code_text(const std::optional<std::string>& code) {
  // The Some(...) wrapper keeps a code that happens to read None apart from an absent code.
  return code ? fmt::format("Some({})", quoted_text(*code)) : std::string("None");
}

// Inherits the call operator of each lambda, so std::visit picks the handler by ordinary overload
// resolution on the stored type.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// The struct built here fixes the kind, because kind() is just the index of the alternative.
// Details must therefore list its types in the order of Kind: ConnectFailure sits at index 2,
// which is Kind::Connect.
ClientError ClientError::server(std::string message, std::optional<std::string> code) {
  return ClientError(ServerReply{std::move(message), std::move(code)});
}
ClientError ClientError::protocol_mismatch(uint32_t expected, uint32_t got) {
  return ClientError(ProtocolMismatch{expected, got});
}
ClientError ClientError::connect(std::string path, std::string source) {
  return ClientError(ConnectFailure{std::move(path), std::move(source)});
}
ClientError ClientError::io(std::string error) { return ClientError(IoFailure{std::move(error)}); }
ClientError ClientError::encode(std::string error) {
  return ClientError(EncodeFailure{std::move(error)});
}
ClientError ClientError::decode(std::string error) {
  return ClientError(DecodeFailure{std::move(error)});
}
ClientError ClientError::message_too_large(uint64_t size, uint64_t max) {
  return ClientError(TooLarge{size, max});
}

// There is no catch-all handler, so a new alternative in Details does not compile until it gets a
// text here.
std::string ClientError::message() const {
  return std::visit(
      Overloaded{
          [](const ServerReply& e) {
            return fmt::format("QUOR server error: {} (code: {})", e.message,
                               optional_code_text(e.code));
          },
          [](const ProtocolMismatch& e) {
            return fmt::format("Protocol version mismatch: expected {}, got {}", e.expected, e.got);
          },
          [](const ConnectFailure& e) {
            return fmt::format("Failed to connect to QUOR at {}: {}", e.path, e.source);
          },
          [](const IoFailure& e) { return fmt::format("QUOR I/O error: {}", e.error); },
          [](const EncodeFailure& e) { return fmt::format("MessagePack encode error: {}", e.error); },
          [](const DecodeFailure& e) { return fmt::format("MessagePack decode error: {}", e.error); },
          [](const TooLarge& e) {
            return fmt::format("Message too large: {} bytes (max {})", e.size, e.max);
          },
      },
      details_);
}

// The handlers spell out their return type because std::visit needs the same one from all of them.
// The generic lambda loses to an exact match and so takes just the remaining kinds; a newly added
// kind lands there silently and reports no cause.
std::optional<std::string> ClientError::cause() const {
  return std::visit(Overloaded{
                        [](const ConnectFailure& e) -> std::optional<std::string> { return e.source; },
                        [](const IoFailure& e) -> std::optional<std::string> { return e.error; },
                        [](const EncodeFailure& e) -> std::optional<std::string> { return e.error; },
                        [](const DecodeFailure& e) -> std::optional<std::string> { return e.error; },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    details_);
}

// Unlike message(), text fields go through quoted_text here. Doubled braces are fmt's escape for a
// literal brace.
std::string ClientError::debug() const {
  return std::visit(
      Overloaded{
          [](const ServerReply& e) {
            return fmt::format("Server {{ message: {}, code: {} }}", quoted_text(e.message),
                               optional_code_text(e.code));
          },
          [](const ProtocolMismatch& e) {
            return fmt::format("ProtocolMismatch {{ expected: {}, got: {} }}", e.expected, e.got);
          },
          [](const ConnectFailure& e) {
            return fmt::format("Connect {{ path: {}, source: {} }}", quoted_text(e.path),
                               quoted_text(e.source));
          },
          [](const IoFailure& e) { return fmt::format("Io({})", quoted_text(e.error)); },
          [](const EncodeFailure& e) { return fmt::format("Encode({})", quoted_text(e.error)); },
          [](const DecodeFailure& e) { return fmt::format("Decode({})", quoted_text(e.error)); },
          [](const TooLarge& e) {
            return fmt::format("MessageTooLarge {{ size: {}, max: {} }}", e.size, e.max);
          },
      },
      details_);
}

// Three outcomes: null for another kind, a pointer to an empty optional for a server error without
// a code, and a pointer to the code otherwise. The pointer refers into this object, so it must not
// outlive it.
const std::optional<std::string>* ClientError::server_code() const {
  const auto* reply = std::get_if<ServerReply>(&details_);
  return reply ? &reply->code : nullptr;
}

}  // namespace tessary::quor
