#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pdx {

// Who makes a piece: the caller's thread or the one MakePiecesInTurn starts.
enum class PieceMaker { kCaller, kThread };

// A job cut into pieces 0, 1, 2, ... made on two threads and taken on the caller's in order.
// Each thread makes the next piece not yet begun whenever it is free, the caller only while the
// piece whose turn it is is not ready: taking is the caller's too, and a fixed share would leave
// one thread waiting for the other. `make(k, piece, maker)` runs on both threads at once, so it
// may share only what it reads; `take(piece)` runs on the caller's thread. What `make` throws is
// thrown when its piece's turn comes, after every piece before it; whatever the caller throws
// stops the thread before it returns. At most kInHand pieces are begun and not yet taken, each
// made again in turn in the same slot, so a Piece that keeps its memory allocates only at first.
template <class Piece, class Make, class Take>
void MakePiecesInTurn(std::size_t pieces, const Make& make, const Take& take) {
  constexpr std::size_t kInHand = 3;
  struct Slot {
    Piece piece;
    bool ready = false;
    std::exception_ptr error;
  };
  std::array<Slot, kInHand> slots;  // piece k in slots[k % kInHand]
  std::mutex m;                     // guards what follows and `ready` of every slot
  std::size_t begun = 0;            // pieces claimed by either thread
  std::size_t taken = 0;
  std::condition_variable_any changed;
  // Under `m`: whether a piece may be begun, its slot being free.
  auto can_begin = [&] { return begun < pieces && begun < taken + kInHand; };
  // Makes piece k into its slot, and marks it ready with what it threw.
  auto make_piece = [&](std::size_t k, PieceMaker maker) {
    Slot& s = slots[k % kInHand];
    std::exception_ptr error;
    try {
      make(k, s.piece, maker);
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> l(m);
      s.error = error;
      s.ready = true;
    }
    changed.notify_all();
    return !error;
  };
  std::jthread thread;
  if (pieces > 1)
    thread = std::jthread([&](std::stop_token stop) {
      for (;;) {
        std::size_t k;
        {
          std::unique_lock<std::mutex> l(m);
          changed.wait(l, stop, [&] { return can_begin() || begun == pieces; });
          if (stop.stop_requested() || begun == pieces) return;
          k = begun++;
        }
        if (!make_piece(k, PieceMaker::kThread)) return;
      }
    });
  std::unique_lock<std::mutex> l(m);
  while (taken < pieces) {
    Slot& s = slots[taken % kInHand];
    if (s.ready) {
      l.unlock();
      if (s.error) std::rethrow_exception(s.error);
      take(s.piece);
      l.lock();
      s.ready = false;
      ++taken;
      l.unlock();
      changed.notify_all();
      l.lock();
    } else if (can_begin()) {
      const std::size_t k = begun++;
      l.unlock();
      make_piece(k, PieceMaker::kCaller);
      l.lock();
    } else {
      changed.wait(l);
    }
  }
}

}  // namespace pdx
