#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

namespace pdx {

// A job cut into pieces 0, 1, 2, ... made two at a time: the even ones on the caller's thread,
// the odd ones on a thread of its own, each taken on the caller's thread in order. `make(k,
// piece)` runs on both threads at once, so it may share only what it reads; `take(piece)` runs
// on the caller's thread. What `make` throws on the thread is thrown when its piece's turn comes;
// whatever the caller throws stops the thread before it returns. Three pieces are in hand, each
// made again in turn, so a Piece that keeps its memory allocates only at first.
template <class Piece, class Make, class Take>
void MakePiecesInTurn(std::size_t pieces, const Make& make, const Take& take) {
  struct Slot {
    Piece piece;
    bool ready = false;
    std::exception_ptr error;
  };
  std::array<Slot, 2> slots;  // the thread's pieces, in turn
  std::mutex m;               // guards `ready` of both slots
  std::condition_variable_any changed;
  std::jthread thread;
  if (pieces > 1)
    thread = std::jthread([&](std::stop_token stop) {
      for (std::size_t k = 1; k < pieces; k += 2) {
        Slot& s = slots[k / 2 % 2];
        {
          std::unique_lock<std::mutex> l(m);
          changed.wait(l, stop, [&] { return !s.ready; });
          if (stop.stop_requested()) return;
        }
        try {
          make(k, s.piece);
        } catch (...) {
          s.error = std::current_exception();
        }
        {
          std::lock_guard<std::mutex> l(m);
          s.ready = true;
        }
        changed.notify_all();
        if (s.error) return;
      }
    });
  Piece mine;
  for (std::size_t k = 0; k < pieces; ++k) {
    if (k % 2 == 0) {
      make(k, mine);
      take(mine);
      continue;
    }
    Slot& s = slots[k / 2 % 2];
    {
      std::unique_lock<std::mutex> l(m);
      changed.wait(l, [&] { return s.ready; });
    }
    if (s.error) std::rethrow_exception(s.error);
    take(s.piece);
    {
      std::lock_guard<std::mutex> l(m);
      s.ready = false;
    }
    changed.notify_all();
  }
}

}  // namespace pdx
