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
#include <string>
#include <utility>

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

// A finished piece: a short one (the last of a body, or one cut early so
// that the client gets it at once) is copied into a block of its own size,
// so that a kept body holds no unused capacity.
inline std::string finished_piece(std::string piece) {
  if (piece.capacity() > 2 * piece.size() + 4096) piece.shrink_to_fit();
  return piece;
}

// Text appended through out() goes to the sink in pieces of about
// kPieceBytes: callers append one record (or one element of a long record)
// and then call maybe_flush().
class PieceWriter {
 public:
  explicit PieceWriter(const PieceSink& sink) : sink_(sink), out_(empty_piece()) {}

  std::string& out() { return out_; }

  // Hands the text over once it holds a piece's worth.
  void maybe_flush() {
    if (out_.size() >= kPieceBytes) flush();
  }
  // Hands over what is written so far (nothing when nothing is).
  void flush() {
    if (out_.empty()) return;
    sink_(finished_piece(std::exchange(out_, empty_piece())));
  }
  // Hands over a piece made elsewhere, after what is written so far.
  void put(std::string piece) {
    if (piece.empty()) return;
    flush();
    sink_(finished_piece(std::move(piece)));
  }

 private:
  const PieceSink& sink_;
  std::string out_;
};

}  // namespace quor::http
