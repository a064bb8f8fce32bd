// ClientError: the one error type of the database client.
//
// Seven kinds in a fixed order, each with its own fields and a fixed message
// (message()). Values are plain data: copyable and safe to move across
// threads. Connect, Io, Encode and Decode wrap the text of the failure that
// caused them (cause()); the other kinds have no cause.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tessary::quor {

class ClientError {
 public:
  // The kinds in their fixed order.
  enum class Kind : uint8_t {
    Server = 0,
    ProtocolMismatch = 1,
    Connect = 2,
    Io = 3,
    Encode = 4,
    Decode = 5,
    MessageTooLarge = 6,
  };

  // An error reply: "error" and the optional upper-case "code".
  struct ServerReply {
    std::string message;
    std::optional<std::string> code;
  };
  struct ProtocolMismatch {
    uint32_t expected = 0;
    uint32_t got = 0;
  };
  // A connection that could not be made or was refused; `source` is the
  // operating-system error text or the reason the peer was refused.
  struct ConnectFailure {
    std::string path;
    std::string source;
  };
  struct IoFailure {
    std::string error;
  };
  struct EncodeFailure {
    std::string error;
  };
  struct DecodeFailure {
    std::string error;
  };
  struct TooLarge {
    uint64_t size = 0;
    uint64_t max = 0;
  };

  static ClientError server(std::string message, std::optional<std::string> code);
  static ClientError protocol_mismatch(uint32_t expected, uint32_t got);
  static ClientError connect(std::string path, std::string source);
  static ClientError io(std::string error);
  static ClientError encode(std::string error);
  static ClientError decode(std::string error);
  static ClientError message_too_large(uint64_t size, uint64_t max);

  Kind kind() const { return static_cast<Kind>(details_.index()); }

  // "QUOR server error: {} (code: {})", "Failed to connect to QUOR at {}: {}", ...
  std::string message() const;

  // The wrapped failure's text for Connect, Io, Encode and Decode.
  std::optional<std::string> cause() const;

  // The kind's name with its fields, e.g. `MessageTooLarge { size: 5, max: 4 }`.
  std::string debug() const;

  // The code of a Server error; absent for every other kind.
  const std::optional<std::string>* server_code() const;

  using Details = std::variant<ServerReply, ProtocolMismatch, ConnectFailure, IoFailure,
                               EncodeFailure, DecodeFailure, TooLarge>;
  const Details& details() const { return details_; }

 private:
  explicit ClientError(Details details) : details_(std::move(details)) {}
  Details details_;
};

}  // namespace tessary::quor
