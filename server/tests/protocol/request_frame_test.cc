// Frames over a connected Unix socket pair: round trips, the size limit,
// streams that end early and writes to a peer that has gone away.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "protocol/frame.h"
#include "protocol/request_envelope.h"

namespace quor::protocol {
namespace {

class SocketPair {
 public:
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  ~SocketPair() {
    close_writer();
    close_reader();
  }
  int reader() const { return fds_[0]; }
  int writer() const { return fds_[1]; }
  void close_writer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }
  void close_reader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void send_raw(const std::string& bytes) {
    ASSERT_EQ(::send(writer(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string header(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                     static_cast<char>(n >> 8), static_cast<char>(n)};
}

TEST(Frame, RoundTrip) {
  SocketPair sp;
  const std::string payload = "\x81\xa3" "cmd\xa4ping";
  ASSERT_TRUE(write_frame(sp.writer(), payload).ok());
  ASSERT_TRUE(write_frame(sp.writer(), "").ok());
  auto first = read_frame(sp.reader());
  ASSERT_TRUE(first.ok()) << first.error().text;
  EXPECT_EQ(first->view(), payload);
  auto second = read_frame(sp.reader());
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->size(), 0u);
  // An empty payload is a frame; decoding it fails like any bad request.
  auto env = RequestEnvelope::deserialize(second->view());
  ASSERT_FALSE(env.ok());
  EXPECT_EQ(env.error().text, "IO error while reading marker: failed to fill whole buffer");
}

TEST(Frame, HeaderIsBigEndian) {
  SocketPair sp;
  sp.send_raw(header(3) + "abc");
  auto f = read_frame(sp.reader());
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(f->view(), "abc");
}

TEST(Frame, LengthAboveLimitIsRefusedWithoutReadingPayload) {
  SocketPair sp;
  sp.send_raw(header(104'857'601) + "xyz");
  auto f = read_frame(sp.reader());
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, FrameErrorKind::TooLarge);
  EXPECT_EQ(f.error().text, "Message too large: 104857601 bytes");
  char rest[3];
  EXPECT_EQ(::recv(sp.reader(), rest, sizeof rest, MSG_DONTWAIT), 3);
}

TEST(Frame, LengthAtLimitIsRead) {
  SocketPair sp;
  const std::string payload(kMaxFrameLength, 'q');
  std::thread writer([&] { EXPECT_TRUE(write_frame(sp.writer(), payload).ok()); });
  auto f = read_frame(sp.reader());
  writer.join();
  ASSERT_TRUE(f.ok()) << f.error().text;
  ASSERT_EQ(f->size(), kMaxFrameLength);
  EXPECT_EQ(f->view().front(), 'q');
  EXPECT_EQ(f->view().back(), 'q');
}

TEST(Frame, StreamEndingEarly) {
  const struct {
    const char* name;
    std::string sent;
    FrameErrorKind kind;
  } cases[] = {
      {"empty stream", "", FrameErrorKind::Disconnected},
      {"two header bytes", std::string("\x00\x00", 2), FrameErrorKind::Disconnected},
      {"three header bytes", std::string("\x00\x00\x00", 3), FrameErrorKind::Disconnected},
      {"payload cut short", header(10) + "abcd", FrameErrorKind::UnexpectedEof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    if (!c.sent.empty()) sp.send_raw(c.sent);
    sp.close_writer();
    auto f = read_frame(sp.reader());
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind, c.kind);
    EXPECT_EQ(f.error().text, "failed to fill whole buffer");
  }
}

// Reads the wanted frames in order and then the end of the stream, a
// disconnect, joining the writer thread before the last check.
void expect_frames_then_disconnect(FrameReader& reader, const std::vector<std::string>& wants, std::thread& writer) {
  for (const std::string& want : wants) {
    auto f = reader.next();
    ASSERT_TRUE(f.ok()) << f.error().text;
    EXPECT_EQ(f->view(), want);
  }
  auto end = reader.next();
  writer.join();
  ASSERT_FALSE(end.ok());
  EXPECT_EQ(end.error().kind, FrameErrorKind::Disconnected);
}

// Frames sent in one write, one of them longer than the reader's buffer,
// come out whole and in order, and the end of the stream after them is a
// disconnect.
TEST(FrameReaderTest, BufferedFramesComeOutWholeAndInOrder) {
  SocketPair sp;
  const std::string big(200 * 1024, 'b');
  const std::string sent = header(3) + "one" + header(0) + header(big.size()) + big + header(2) + "ok";
  std::thread writer([&] {
    sp.send_raw(sent);
    sp.close_writer();
  });
  FrameReader reader(sp.reader());
  expect_frames_then_disconnect(reader, {"one", "", big, "ok"}, writer);
}

// Frames that come after pauses longer than the reader asks without waiting
// (so that it blocks), then at once and byte by byte, come out whole and in
// order, and so does the end of the stream during a wait.
TEST(FrameReaderTest, FramesAfterPausesAndInPieces) {
  SocketPair sp;
  std::thread writer([&] {
    for (const char* text : {"first", "after a pause", "after another"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      sp.send_raw(header(std::strlen(text)) + text);
    }
    for (const char c : header(5) + "piece") sp.send_raw(std::string(1, c));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    sp.close_writer();
  });
  FrameReader reader(sp.reader());
  expect_frames_then_disconnect(reader, {"first", "after a pause", "after another", "piece"}, writer);
}

TEST(FrameReaderTest, StreamEndingEarlyAndOversizeHeaders) {
  const struct {
    const char* name;
    std::string sent;
    FrameErrorKind kind;
    const char* text;
  } cases[] = {
      {"empty stream", "", FrameErrorKind::Disconnected, "failed to fill whole buffer"},
      {"three header bytes", std::string("\x00\x00\x00", 3), FrameErrorKind::Disconnected,
       "failed to fill whole buffer"},
      {"payload cut short", header(10) + "abcd", FrameErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"payload cut short past the buffer", header(100'000) + std::string(70'000, 'x'),
       FrameErrorKind::UnexpectedEof, "failed to fill whole buffer"},
      {"length above the limit", header(104'857'601) + "xyz", FrameErrorKind::TooLarge,
       "Message too large: 104857601 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair sp;
    std::thread writer([&] {
      if (!c.sent.empty()) sp.send_raw(c.sent);
      sp.close_writer();
    });
    FrameReader reader(sp.reader());
    auto f = reader.next();
    writer.join();
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().kind, c.kind);
    EXPECT_EQ(f.error().text, c.text);
  }
}

TEST(Frame, WriteToClosedPeerFailsWithoutSignal) {
  SocketPair sp;
  sp.close_reader();
  auto st = write_frame(sp.writer(), "payload");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, FrameErrorKind::Io);
  EXPECT_EQ(st.error().os_error, EPIPE);
}

TEST(Frame, ReadErrorOnBadDescriptor) {
  auto f = read_frame(-1);
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.error().kind, FrameErrorKind::Io);
  EXPECT_EQ(f.error().os_error, EBADF);
}

}  // namespace
}  // namespace quor::protocol
