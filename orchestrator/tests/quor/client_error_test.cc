/*
 * Pins the exact texts that client errors and the commit timing line produce. A table pairs errors
 * built by the ClientError factories with the kind, message, debug form and cause each must yield,
 * and one loop compares them all. A second test checks a single formatted timing record. The texts
 * are compared whole, so a change of wording, quoting or field order fails here.
 */
#include "quor/client_error.h"

#include <gtest/gtest.h>

#include "quor/commit_timing.h"

namespace tessary::quor {
namespace {

// The cause is nullopt for server errors, version mismatches and oversized messages. For the other
// kinds it is the lower-level text handed to the factory.
struct Case {
  ClientError error;
  ClientError::Kind kind;
  const char* message;
  const char* debug;
  std::optional<std::string> cause;
};

TEST(ClientError, MessagesDebugFormsAndCauses) {
  const Case cases[] = {
      {ClientError::server("boom", std::nullopt), ClientError::Kind::Server,
       "QUOR server error: boom (code: None)", R"(Server { message: "boom", code: None })", std::nullopt},
      {ClientError::server("exists", "DATABASE_EXISTS"), ClientError::Kind::Server,
       R"(QUOR server error: exists (code: Some("DATABASE_EXISTS")))",
       R"(Server { message: "exists", code: Some("DATABASE_EXISTS") })", std::nullopt},
      {ClientError::protocol_mismatch(3, 2), ClientError::Kind::ProtocolMismatch,
       "Protocol version mismatch: expected 3, got 2", "ProtocolMismatch { expected: 3, got: 2 }", std::nullopt},
      {ClientError::connect("/tmp/q.sock", "No such file or directory"), ClientError::Kind::Connect,
       "Failed to connect to QUOR at /tmp/q.sock: No such file or directory",
       R"(Connect { path: "/tmp/q.sock", source: "No such file or directory" })", "No such file or directory"},
      {ClientError::io("early eof"), ClientError::Kind::Io, "QUOR I/O error: early eof", R"(Io("early eof"))",
       "early eof"},
      {ClientError::encode("bad"), ClientError::Kind::Encode, "MessagePack encode error: bad", R"(Encode("bad"))",
       "bad"},
      {ClientError::decode("depth limit exceeded"), ClientError::Kind::Decode,
       "MessagePack decode error: depth limit exceeded", R"(Decode("depth limit exceeded"))",
       "depth limit exceeded"},
      {ClientError::message_too_large(104857601, 104857600), ClientError::Kind::MessageTooLarge,
       "Message too large: 104857601 bytes (max 104857600)",
       "MessageTooLarge { size: 104857601, max: 104857600 }", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind);
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), c.cause);
  }
  // Pins the number behind the enumerator: a kind added in front of it would shift the value.
  EXPECT_EQ(static_cast<int>(ClientError::Kind::MessageTooLarge), 6);
}

TEST(CommitTiming, EventLineNamesEveryFieldInOrder) {
  // Six different values, so that two swapped fields show up in the text.
  EXPECT_EQ(format_commit_timing(CommitTiming{1, 2, 3, 4, 5, 6}),
            "commitBatch timing serialize_ms=1 server_ms=2 total_ms=3 nodes=4 edges=5 files=6");
}

}  // namespace
}  // namespace tessary::quor
