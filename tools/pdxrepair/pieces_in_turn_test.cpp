#include "tools/pdxrepair/pieces_in_turn.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace pdx {
namespace {

using Piece = std::vector<std::size_t>;

// Every piece is taken once and in order, made on both threads where there are two or more.
TEST(MakePiecesInTurn, TakesEveryPieceInOrder) {
  for (const std::size_t pieces : {0, 1, 2, 3, 8, 301}) {
    SCOPED_TRACE(pieces);
    std::mutex m;
    std::set<std::thread::id> makers;
    Piece taken;
    MakePiecesInTurn<Piece>(
        pieces,
        [&](std::size_t k, Piece& p) {
          p.assign(k % 5 + 1, k);  // pieces of several sizes in the same slots
          std::lock_guard<std::mutex> l(m);
          makers.insert(std::this_thread::get_id());
        },
        [&](Piece& p) { taken.insert(taken.end(), p.begin(), p.end()); });
    Piece want;
    for (std::size_t k = 0; k < pieces; ++k) want.insert(want.end(), k % 5 + 1, k);
    EXPECT_EQ(taken, want);
    EXPECT_EQ(makers.size(), std::min<std::size_t>(pieces, 2));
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
          [&](std::size_t k, Piece& p) {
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

// What the caller throws stops the thread, which had made no more than its two pieces ahead.
TEST(MakePiecesInTurn, TheCallersErrorStopsTheThread) {
  std::atomic<int> made{0};
  EXPECT_THROW(MakePiecesInTurn<Piece>(
                   1000, [&](std::size_t, Piece&) { ++made; },
                   [](Piece&) { throw std::runtime_error("stop"); }),
               std::runtime_error);
  EXPECT_LE(made.load(), 3);
}

}  // namespace
}  // namespace pdx
