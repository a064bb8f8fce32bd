#include "runtime/growing_body.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::runtime {
namespace {

using State = GrowingBody::State;

TEST(GrowingBodyReadersTest, ABodyOfManyReadersKeepsEveryPiece) {
  GrowingBody body;
  body.append("ab");
  body.append("cd");
  const auto first = body.read(0);
  ASSERT_EQ(first.state, State::Piece);
  EXPECT_EQ(body.read(0).piece, first.piece);  // the same piece, still held by the body
  EXPECT_EQ(first.piece.use_count(), 2);
  body.finish();
  const auto whole = body.whole();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 2u);
}

TEST(GrowingBodyReadersTest, TheOneReaderTakesEachPieceAndTheBodyLetsItGo) {
  GrowingBody body(GrowingBody::Readers::One);
  for (const char* piece : {"ab", "cd", "ef", "gh"}) body.append(piece);
  const auto first = body.read(0);
  ASSERT_EQ(first.state, State::Piece);
  EXPECT_EQ(*first.piece, "ab");
  EXPECT_EQ(first.piece.use_count(), 1);  // only the reader holds it
  EXPECT_EQ(body.read(0).state, State::Failed);  // read once only
  // A piece skipped goes with the one taken after it.
  const auto third = body.read(2);
  ASSERT_EQ(third.state, State::Piece);
  EXPECT_EQ(*third.piece, "ef");
  EXPECT_EQ(body.read(1).state, State::Failed);
  EXPECT_EQ(body.read(4).state, State::Waiting);
  body.finish();
  EXPECT_EQ(*body.read(3).piece, "gh");
  EXPECT_EQ(body.read(4).state, State::Done);
  // Its length stays known; the pieces are not there to be read again.
  EXPECT_EQ(body.size(), 8u);
  EXPECT_FALSE(body.whole());
}

TEST(GrowingBodyReadersTest, AWholeBodyNotYetReadIsHandedOutWhole) {
  GrowingBody body(GrowingBody::Readers::One);
  body.append("ab");
  body.append("cd");
  EXPECT_FALSE(body.whole());  // not done
  body.finish();
  const auto whole = body.whole();
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->size(), 2u);
  EXPECT_EQ(*(*whole)[1], "cd");
}

TEST(GrowingBodyReadersTest, ADerivedBodyIsTheOneReader) {
  GrowingBody body(GrowingBody::Readers::One);
  body.append("ab");
  const auto upper = body.derive([](std::string_view piece, bool) -> std::optional<std::string> {
    std::string out(piece);
    for (char& c : out) c = static_cast<char>(c - 'a' + 'A');
    return out;
  });
  body.append("cd");
  body.finish();
  // What was fed to the derived body is gone from this one.
  EXPECT_EQ(body.read(0).state, State::Failed);
  EXPECT_EQ(body.read(1).state, State::Failed);
  // The derived body has the one reader too: each piece it hands out is
  // the reader's alone.
  const auto first = upper->read(0);
  EXPECT_EQ(first.piece.use_count(), 1);
  EXPECT_EQ(upper->read(0).state, State::Failed);
  EXPECT_EQ(*first.piece + *upper->read(1).piece, "ABCD");
  EXPECT_EQ(upper->read(2).state, State::Done);

  // A transform that fails partway: the derived body fails, and this body
  // answers Failed for every piece instead of pieces let go.
  GrowingBody broken(GrowingBody::Readers::One);
  for (const char* piece : {"ab", "cd", "ef"}) broken.append(piece);
  const auto cut = broken.derive([](std::string_view piece, bool) -> std::optional<std::string> {
    if (piece == "cd") return std::nullopt;
    return std::string(piece);
  });
  EXPECT_EQ(cut->read(0).state, State::Failed);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(broken.read(i).state, State::Failed) << i;

  // Once its reader has begun, no body can be derived from the start.
  GrowingBody begun(GrowingBody::Readers::One);
  begun.append("ab");
  ASSERT_EQ(begun.read(0).state, State::Piece);
  const auto late = begun.derive([](std::string_view piece, bool) { return std::optional<std::string>(piece); });
  EXPECT_EQ(late->read(0).state, State::Failed);
}

}  // namespace
}  // namespace quor::runtime
