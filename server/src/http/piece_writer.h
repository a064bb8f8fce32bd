// PieceWriter: stream bodies made in bounded pieces.
//
// A large body written into one std::string keeps doubling its block (a
// 60 MB body passes through blocks of 1, 2, 4 … 64 MiB), and such blocks,
// taken from the allocator's shared heaps beside everything else, leave the
// heaps fragmented after the body is gone. The stream writers therefore
// write into pieces of one fixed capacity (kPieceBytes plus some slack for
// the record that crosses the mark) and hand each piece on when it is full,
// so that a body of any size is made of blocks of one size that the
// allocator reuses. A piece may end inside a line: the pieces are parts of
// one byte stream, not records.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace quor::http {

inline constexpr size_t kPieceBytes = 1 << 20;
// Room for the record that crosses kPieceBytes without growing the block.
inline constexpr size_t kPieceSlack = 64 << 10;

using PieceSink = std::function<void(std::string)>;

// A string with the capacity of one piece.
inline std::string empty_piece() {
  std::string piece;
  piece.reserve(kPieceBytes + kPieceSlack);
  return piece;
}

// PiecePool: blocks of one piece's capacity kept for reuse, so that the
// bodies of build after build are written into the same blocks instead of
// blocks taken from the heap and handed back to it with each request. A
// piece shared through share() comes back when its last holder lets go of it
// (the body and the connection writing it), while the pool keeps fewer idle
// blocks than its bound; a block beyond that, or of another capacity, is
// freed. Thread-safe; shared pieces may outlive the pool.
class PiecePool : public std::enable_shared_from_this<PiecePool> {
 public:
  explicit PiecePool(size_t most_idle) : most_idle_(most_idle) {}
  PiecePool(const PiecePool&) = delete;
  PiecePool& operator=(const PiecePool&) = delete;

  // An empty string with the capacity of one piece.
  std::string take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!idle_.empty()) {
        std::string block = std::move(idle_.back());
        idle_.pop_back();
        return block;
      }
    }
    return empty_piece();
  }

  // Keeps `block` for a later take() when it is a whole piece's block and
  // the pool has room; frees it otherwise.
  void give_back(std::string block) {
    if (block.capacity() != kBlockCapacity) return;  // grown past a piece, or a fitted one
    block.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    if (idle_.size() < most_idle_) idle_.push_back(std::move(block));
  }

  // `piece` as a shared immutable text whose block comes back to this pool
  // (if it is still there) when the last holder lets go. The pool must be
  // owned by a shared_ptr.
  std::shared_ptr<const std::string> share(std::string piece) {
    std::weak_ptr<PiecePool> pool = weak_from_this();
    return std::shared_ptr<const std::string>(new std::string(std::move(piece)), [pool](const std::string* text) {
      std::unique_ptr<std::string> owned(const_cast<std::string*>(text));
      if (const auto alive = pool.lock()) alive->give_back(std::move(*owned));
    });
  }

  size_t idle_blocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_.size();
  }

  // The capacity of the blocks that empty_piece() asks for.
  static constexpr size_t kBlockCapacity = kPieceBytes + kPieceSlack;

 private:
  const size_t most_idle_;
  mutable std::mutex mutex_;
  std::vector<std::string> idle_;
};

// A finished piece: a short one (the last of a body, or one cut early so
// that the client gets it at once) is copied into a block of its own size,
// so that a kept body holds no unused capacity; its own block then goes back
// to `pool` when there is one.
inline std::string finished_piece(std::string piece, PiecePool* pool = nullptr) {
  if (piece.capacity() <= 2 * piece.size() + 4096) return piece;
  if (!pool) {
    piece.shrink_to_fit();
    return piece;
  }
  std::string fitted(piece);
  pool->give_back(std::move(piece));
  return fitted;
}

// Text appended through out() goes to the sink in pieces of about
// kPieceBytes: callers append one record (or one element of a long record)
// and then call maybe_flush(). With a pool, the pieces are written into its
// blocks.
class PieceWriter {
 public:
  explicit PieceWriter(const PieceSink& sink, PiecePool* pool = nullptr)
      : sink_(sink), pool_(pool), out_(fresh()) {}

  std::string& out() { return out_; }

  // Hands the text over once it holds a piece's worth.
  void maybe_flush() {
    if (out_.size() >= kPieceBytes) flush();
  }
  // Hands over what is written so far (nothing when nothing is).
  void flush() {
    if (out_.empty()) return;
    sink_(finished_piece(std::exchange(out_, fresh()), pool_));
  }
  // Hands over a piece made elsewhere, after what is written so far.
  void put(std::string piece) {
    if (piece.empty()) return;
    flush();
    sink_(finished_piece(std::move(piece), pool_));
  }
  // The block of the piece being written goes back to the pool.
  ~PieceWriter() {
    if (pool_) pool_->give_back(std::move(out_));
  }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

 private:
  std::string fresh() { return pool_ ? pool_->take() : empty_piece(); }

  const PieceSink& sink_;
  PiecePool* const pool_;
  std::string out_;
};

}  // namespace quor::http
