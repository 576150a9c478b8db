// What a power loss leaves: the model's own rules on a handful of calls, then a slice of the
// sweep (power_loss_sweep.h) over every kind of change; scripts/power-loss-sweep.sh runs it all.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "pdx/journal/pending_switch.h"
#include "pdx/journal/power_loss_sweep.h"
#include "pdx/storage/env.h"
#include "pdx/test_support.h"
#include "tests/support/power_loss_env.h"

namespace pdx {
namespace {

using test_support::Files;
using test_support::PowerLossEnv;
using Fate = PowerLossEnv::Fate;

std::vector<std::uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(PowerLossEnv, KeepsWhatWasSyncedAndAnyMixOfTheRest) {
  testing::TempDir dir;
  test_support::WriteFiles(dir.path(), {{"A", Bytes("old")}});
  PowerLossEnv env(Env::Platform(), dir.path());
  {
    auto b = env.Create(dir.File("B"));  // 1
    b->Append(Bytes("xyz").data(), 3);   // 2
    b->Sync();                           // 3
    b->Close();                          // 4
  }
  env.SyncDirectory(dir.path());                                      // 5
  env.OpenForUpdate(dir.File("A"))->Write(1, Bytes("ZZ").data(), 2);  // 6
  env.Rename(dir.File("B"), dir.File("C"));                           // 7
  env.Create(dir.File("D"));                                          // 8
  env.Rename(dir.File("D"), dir.File("E"));                           // 9
  ASSERT_EQ(env.count(), 9);

  enum Mix { kAllLost, kAllKept, kAllTorn, kNamesOnly, kDataOnly, kLastOnly };
  struct Case {
    long cut;
    Mix mix;
    Files expected;
  };
  const Files a_old = {{"A", Bytes("old")}};
  const std::vector<Case> cases = {
      // Created and appended, nothing synced.
      {3, kAllLost, a_old},
      {3, kNamesOnly, {{"A", Bytes("old")}, {"B", {}}}},
      {3, kAllKept, {{"A", Bytes("old")}, {"B", Bytes("xyz")}}},
      // Power went during the append: half of it made.
      {2, kAllKept, {{"A", Bytes("old")}, {"B", Bytes("x")}}},
      // The data synced, but not the name.
      {5, kAllLost, a_old},
      {5, kDataOnly, a_old},
      {5, kNamesOnly, {{"A", Bytes("old")}, {"B", Bytes("xyz")}}},
      // After the directory's sync; a write in place lost, torn or kept.
      {7, kAllLost, {{"A", Bytes("old")}, {"B", Bytes("xyz")}}},
      {7, kAllTorn, {{"A", Bytes("oZd")}, {"B", Bytes("xyz")}}},
      {7, kAllKept, {{"A", Bytes("oZZ")}, {"B", Bytes("xyz")}}},
      // A rename kept alone keeps its file's creation: E exists, D and C do not.
      {10, kLastOnly, {{"A", Bytes("old")}, {"B", Bytes("xyz")}, {"E", {}}}},
      {10, kAllKept, {{"A", Bytes("oZZ")}, {"C", Bytes("xyz")}, {"E", {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("cut " + std::to_string(c.cut) + ", mix " + std::to_string(c.mix));
    const auto cut = env.CutAt(c.cut);
    std::vector<Fate> fates;
    for (std::size_t i = 0; i < cut.size(); ++i) {
      switch (c.mix) {
        case kAllLost:
          fates.push_back(Fate::kLost);
          break;
        case kAllKept:
          fates.push_back(Fate::kKept);
          break;
        case kAllTorn:
          fates.push_back(Fate::kTorn);
          break;
        case kNamesOnly:
          fates.push_back(cut.IsDirectoryOp(i) ? Fate::kKept : Fate::kLost);
          break;
        case kDataOnly:
          fates.push_back(cut.IsDirectoryOp(i) ? Fate::kLost : Fate::kKept);
          break;
        case kLastOnly:
          fates.push_back(i + 1 == cut.size() ? Fate::kKept : Fate::kLost);
          break;
      }
    }
    EXPECT_EQ(cut.Build(fates), c.expected);
  }
  // The run itself went to the disk as usual.
  EXPECT_EQ(testing::ReadBytes(dir.File("A")), Bytes("oZZ"));
}

// A file its writer closed unflushed and left to the switch is durable before the journal that
// names it is.
TEST(PowerLoss, AFileLeftToTheSwitchIsFlushedBeforeTheJournal) {
  using Kind = PowerLossEnv::Op::Kind;
  testing::TempDir dir;
  test_support::WriteFiles(dir.path(), {{"T.DB", Bytes("old")}});
  PowerLossEnv env(Env::Platform(), dir.path());
  {
    PendingSwitch change(env, dir.File("T.DB"));
    const std::string temp = change.TempFor(dir.File("T.DB"));
    auto out = env.Create(temp);
    out->Append(Bytes("new").data(), 3);
    out->Close();
    change.SyncAtCommit(temp);
    std::unique_ptr<FileLock> lock;
    change.Commit(lock);
  }
  const auto& log = env.log();
  auto first = [&log](const std::function<bool(const PowerLossEnv::Op&)>& is) {
    return std::find_if(log.begin(), log.end(), is) - log.begin();
  };
  const auto created = first([](const auto& op) { return op.kind == Kind::kCreate; });
  ASSERT_LT(created, static_cast<std::ptrdiff_t>(log.size()));
  const int temp = log[static_cast<std::size_t>(created)].file;
  const auto synced =
      first([temp](const auto& op) { return op.kind == Kind::kSync && op.file == temp; });
  const auto journal = first([](const auto& op) {
    return op.kind == Kind::kCreate && op.name.find("journal") != std::string::npos;
  });
  ASSERT_LT(journal, static_cast<std::ptrdiff_t>(log.size()));
  EXPECT_LT(synced, journal);
  EXPECT_EQ(testing::ReadBytes(dir.File("T.DB")), Bytes("new"));
}

void ExpectSlice(bool in_place) {
  power_loss::Options slice;
  slice.stride = 2;
  slice.mixes = 4;
  slice.exhaustive = 6;
  slice.recovery_stride = 4;
  slice.recovery_mixes = 1;
  for (const auto& kind : power_loss::Changes()) {
    if (kind.in_place != in_place) continue;
    SCOPED_TRACE(kind.name);
    const auto f = power_loss::Sweep(kind.name, slice);
    EXPECT_GT(f.cuts, 3);
    EXPECT_GT(f.recoveries, 0);
    std::string shown;
    for (const auto& fault : f.faults) shown += fault + "\n";
    EXPECT_EQ(f.bad, 0) << f.bad << " bad of " << f.states << " states:\n" << shown;
    if (in_place) {
      EXPECT_GT(f.reader_states, 0);
    }
    EXPECT_EQ(f.reader_torn, 0) << f.reader_torn << " torn for a reader without the journal, of "
                                << f.reader_states << ":\n"
                                << shown;
  }
}

TEST(PowerLoss, ChangesInPlaceLeaveTheFamilyBeforeOrAfter) {
  ExpectSlice(true);
}

TEST(PowerLoss, SwitchedChangesLeaveTheFamilyBeforeOrAfter) {
  ExpectSlice(false);
}

}  // namespace
}  // namespace pdx
