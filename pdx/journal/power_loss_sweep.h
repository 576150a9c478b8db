#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pdx::power_loss {

// How much of the sweep to run. Every state is checked once however often it comes up.
struct Options {
  long stride = 1;           // every stride-th cut of the change (and its end)
  int mixes = 8;             // random mixes of what was pending, per cut
  int exhaustive = 10;       // every mix when this many calls or fewer were pending
  long recovery_stride = 1;  // of the states an open recovers, every n-th has that open cut too
  int recovery_mixes = 2;
  // States a reader that ignores the journal is shown, per cut of a change in place: every mix
  // of page-level fates up to this many, else `reader_mixes` random ones.
  int reader_exhaustive = 4096;
  int reader_mixes = 64;
  std::uint64_t seed = 1;
};

struct Figures {
  std::string change;
  long operations = 0;  // file-changing calls of the change
  long cuts = 0;
  long states = 0;      // distinct directories checked, after recovery cuts included
  long recoveries = 0;  // states whose recovering open was itself cut at each of its calls
  long bad = 0;
  // Of the bad states, those where the journal of a switch was kept and the name of a temporary
  // file it names was lost: the journal's name synced with, not after, the temporary files'.
  long journal_before_temps = 0;
  // States a reader that ignores the journal (the header's count over the block chain) reads,
  // before any open rolls back; torn: neither the records before nor those after the change.
  long reader_states = 0;
  long reader_torn = 0;
  std::vector<std::string> faults;  // the first few bad states of each kind, described
};

struct ChangeKind {
  std::string name;
  bool in_place;  // made under the rollback journal, not switched in
};
const std::vector<ChangeKind>& Changes();

// Runs the change once on a fresh table, then checks, for each cut and each chosen mix of
// what was not yet durable, that an open recovers the family to exactly before or after the
// change, with nothing damaged; so too when power goes again at a call of that open.
Figures Sweep(const std::string& change, const Options& options);

}  // namespace pdx::power_loss
