// Decodes every request vector that request_vectors.py encodes with
// python3-msgpack and compares the result (decoded command with its defaults,
// or the exact error text) with the expectation written beside it.
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "protocol/command_fields.h"
#include "protocol/request_envelope.h"

namespace quor::protocol {
namespace {

struct Vector {
  std::string name;
  std::string bytes;
  nlohmann::json expect;
};

std::string from_hex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

std::vector<Vector> load_vectors() {
  std::ifstream in(QUOR_REQUEST_VECTORS);
  std::vector<Vector> out;
  std::string line;
  while (std::getline(in, line)) {
    auto j = nlohmann::json::parse(line);
    out.push_back({j["name"], from_hex(j["hex"]), j});
  }
  return out;
}

nlohmann::json decoded_json(const RequestEnvelope& env) {
  nlohmann::json j = command_json(env.request);
  if (env.request_id) j["requestId"] = *env.request_id;
  return j;
}

TEST(RequestVectors, EveryVectorDecodesAsExpected) {
  const auto vectors = load_vectors();
  ASSERT_GT(vectors.size(), 300u) << "vector file " << QUOR_REQUEST_VECTORS;
  size_t every_command = 0;
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.name);
    const auto result = RequestEnvelope::deserialize(v.bytes);
    // Decoding bytes that a holder keeps alive (as the sessions do) reads
    // batch records on the walk of the map; the outcome must not change.
    const auto owner = std::make_shared<const std::string>(v.bytes);
    const auto shared = RequestEnvelope::deserialize_shared(owner, *owner);
    if (v.expect.contains("error")) {
      ASSERT_FALSE(result.ok()) << "decoded to " << decoded_json(result.value()).dump();
      EXPECT_EQ(result.error().text, v.expect["error"].get<std::string>());
      ASSERT_FALSE(shared.ok());
      EXPECT_EQ(shared.error().text, result.error().text);
    } else {
      ASSERT_TRUE(result.ok()) << result.error().text;
      EXPECT_EQ(decoded_json(result.value()), v.expect["ok"]);
      ASSERT_TRUE(shared.ok()) << shared.error().text;
      EXPECT_EQ(decoded_json(shared.value()), v.expect["ok"]);
      if (v.name.rfind("every command: ", 0) == 0) ++every_command;
    }
  }
  EXPECT_EQ(every_command, kCommandCount);
}

TEST(RequestVectors, CommandNumbersAndInternalNames) {
  EXPECT_EQ(command_index("getNode"), 11u);
  EXPECT_EQ(command_index("subgraph"), 65u);
  EXPECT_EQ(command_index("GetNode"), std::nullopt);
  EXPECT_EQ(command_internal_name(11), "GetNode");
  EXPECT_EQ(command_internal_name(16), "Bfs");
  EXPECT_EQ(command_internal_name(64), "WhoAreYou");
}

}  // namespace
}  // namespace quor::protocol
