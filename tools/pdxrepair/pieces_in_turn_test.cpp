#include "tools/pdxrepair/pieces_in_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pdx {
namespace {

using Piece = std::vector<std::size_t>;

// Every piece is taken once and in order; each is made on the thread it is told it is made on.
TEST(MakePiecesInTurn, TakesEveryPieceInOrder) {
  const std::thread::id caller = std::this_thread::get_id();
  for (const std::size_t pieces : {0, 1, 2, 3, 8, 301}) {
    SCOPED_TRACE(pieces);
    Piece taken;
    std::atomic<int> misnamed{0};
    MakePiecesInTurn<Piece>(
        pieces,
        [&](std::size_t k, Piece& p, PieceMaker maker) {
          p.assign(k % 5 + 1, k);  // pieces of several sizes in the same slots
          if ((maker == PieceMaker::kCaller) != (std::this_thread::get_id() == caller)) ++misnamed;
        },
        [&](Piece& p) { taken.insert(taken.end(), p.begin(), p.end()); });
    Piece want;
    for (std::size_t k = 0; k < pieces; ++k) want.insert(want.end(), k % 5 + 1, k);
    EXPECT_EQ(taken, want);
    EXPECT_EQ(misnamed.load(), 0);
  }
}

// Each thread makes what it can: where taking is slow the thread makes most pieces, where making
// is slow on the thread the caller makes most. A fixed share would leave one of them waiting.
// The waits are long beside a thread's switch, also under an emulator that slows the caller.
TEST(MakePiecesInTurn, TheThreadsShareTheWorkAsTheyAreFree) {
  using namespace std::chrono_literals;
  for (const bool slow_take : {true, false}) {
    SCOPED_TRACE(slow_take);
    std::atomic<int> by_caller{0};
    MakePiecesInTurn<Piece>(
        40,
        [&](std::size_t, Piece&, PieceMaker maker) {
          if (maker == PieceMaker::kCaller) {
            ++by_caller;
          } else if (!slow_take) {
            std::this_thread::sleep_for(20ms);
          }
        },
        [&](Piece&) {
          if (slow_take) std::this_thread::sleep_for(20ms);
        });
    if (slow_take) {
      EXPECT_LE(by_caller.load(), 10);
    } else {
      EXPECT_GE(by_caller.load(), 30);
    }
  }
}

// An error in making a piece comes out in its turn, after every piece before it, whichever thread
// made it.
TEST(MakePiecesInTurn, AnErrorComesOutInItsTurn) {
  for (const std::size_t bad : {0, 1, 4, 5, 48}) {
    SCOPED_TRACE(bad);
    Piece taken;
    try {
      MakePiecesInTurn<Piece>(
          50,
          [&](std::size_t k, Piece& p, PieceMaker) {
            if (k == bad) throw std::runtime_error("piece " + std::to_string(k));
            p.assign(1, k);
          },
          [&](Piece& p) { taken.push_back(p[0]); });
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "piece " + std::to_string(bad));
    }
    Piece want;
    for (std::size_t k = 0; k < bad; ++k) want.push_back(k);
    EXPECT_EQ(taken, want);
  }
}

// What the caller throws stops the thread, which had begun no more than the pieces in hand.
TEST(MakePiecesInTurn, TheCallersErrorStopsTheThread) {
  std::atomic<int> made{0};
  EXPECT_THROW(MakePiecesInTurn<Piece>(
                   1000, [&](std::size_t, Piece&, PieceMaker) { ++made; },
                   [](Piece&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_LE(made.load(), 3);
}

}  // namespace
}  // namespace pdx
