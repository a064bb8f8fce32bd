// GrowingBody: a response body that is written to the client while it is
// still being made. A producer appends pieces and then finishes it (or marks
// it failed); any number of HTTP connections read it from the start, each at
// its own pace, writing every piece as one chunk of a chunked reply as soon
// as it exists. Pieces are shared, immutable texts, so that many clients of
// one body cost one body between them. A body made for one reply only (a
// view asked for by one request) lets go of each piece once it is read, so
// that it holds no more than what its client has not yet taken. Thread-safe.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quor::runtime {

class GrowingBody {
 public:
  enum class State { Piece, Waiting, Done, Failed };
  // Many: every reader reads every piece, from the start, at any time (a
  // kept body). One: one reader reads each piece once, in order; a piece is
  // let go once read (or, for a derived body, once fed to it).
  enum class Readers { Many, One };
  explicit GrowingBody(Readers readers = Readers::Many) : readers_(readers) {}
  struct Read {
    State state = State::Waiting;
    std::shared_ptr<const std::string> piece;  // for Piece
  };

  // Adds a piece (an empty one is dropped) and wakes the readers waiting
  // for it.
  void append(std::string piece);
  // The same for a piece shared already (whose owner may reuse its block
  // once every holder has let go of it).
  void append(std::shared_ptr<const std::string> piece);
  // The body is whole; no pieces follow.
  void finish();
  // The producer could not make the rest: readers stop, and a reply that has
  // begun is cut off instead of being ended as if it were whole.
  void fail();

  // Piece `index` (counted from 0), or what the reader should do instead.
  // Of a body with one reader, a piece already read answers Failed.
  Read read(size_t index) const;
  // Calls `ready` exactly once, at once or from the producer's thread, when
  // `read(index)` no longer answers Waiting.
  void when_ready(size_t index, std::function<void()> ready);
  // The length of the whole body once it is Done, else of the pieces so far.
  size_t size() const;
  // Every piece, once the body is Done; none before (or when it failed, or
  // when its one reader has begun reading).
  std::optional<std::vector<std::shared_ptr<const std::string>>> whole() const;

  // Turns the text of one piece into the text of a derived piece; called
  // once more with `last` (and no text) when the source is done. None
  // means it failed.
  using Transform = std::function<std::optional<std::string>(std::string_view piece, bool last)>;
  // A body made from this one by `transform`, piece by piece in order: the
  // pieces there are now at once, later ones as they are appended (on the
  // producer's thread). It fails when this one fails or the transform does.
  std::shared_ptr<GrowingBody> derive(Transform transform);

 private:
  struct Tap {
    std::shared_ptr<GrowingBody> body;
    Transform transform;
  };
  void wake(std::unique_lock<std::mutex>& lock);
  // Feeds a piece (or the end) to a derived body; false when it failed.
  static bool feed(Tap& tap, std::string_view piece, bool last);

  const Readers readers_;
  mutable std::mutex mutex_;
  // Of a body with one reader, the pieces before `taken_` are let go (null):
  // a read does that, which changes what the body holds, not its text.
  mutable std::vector<std::shared_ptr<const std::string>> pieces_;
  mutable size_t taken_ = 0;
  size_t bytes_ = 0;
  State end_ = State::Waiting;  // Done or Failed once ended
  std::vector<std::pair<size_t, std::function<void()>>> waiters_;
  std::vector<Tap> taps_;  // derived bodies fed while this one grows
};

// Ends a body as failed when its producer leaves without ending it (an
// exception such as running out of memory), so that no reader waits for a
// piece that never comes.
class GrowingBodyEnd {
 public:
  explicit GrowingBodyEnd(std::shared_ptr<GrowingBody> body) : body_(std::move(body)) {}
  GrowingBodyEnd(const GrowingBodyEnd&) = delete;
  GrowingBodyEnd& operator=(const GrowingBodyEnd&) = delete;
  ~GrowingBodyEnd() {
    if (body_) body_->fail();
  }
  void finish() { std::exchange(body_, nullptr)->finish(); }
  void fail() { std::exchange(body_, nullptr)->fail(); }

 private:
  std::shared_ptr<GrowingBody> body_;
};

}  // namespace quor::runtime
