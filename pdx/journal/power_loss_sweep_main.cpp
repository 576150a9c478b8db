// The whole power-loss sweep: every change at every cut, with more mixes than ctest's slice.
// Prints per change and in total: calls, cuts, states checked, recoveries cut, bad states, and
// the first bad states of each change. Exits 1 when any state is bad.
//
//   pdx_power_loss_sweep [--stride N] [--mixes N] [--exhaustive N] [--recovery-stride N]
//                        [--recovery-mixes N] [--reader-mixes N] [--seed N] [--change NAME]...
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pdx/error.h"
#include "pdx/journal/power_loss_sweep.h"

int main(int argc, char** argv) {
  using namespace pdx::power_loss;
  Options options;
  std::vector<std::string> only;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    const std::string value = argv[i + 1];
    const long n = std::atol(value.c_str());
    if (arg == "--stride") {
      options.stride = std::max(1L, n);
    } else if (arg == "--mixes") {
      options.mixes = static_cast<int>(n);
    } else if (arg == "--exhaustive") {
      options.exhaustive = static_cast<int>(n);
    } else if (arg == "--recovery-stride") {
      options.recovery_stride = std::max(1L, n);
    } else if (arg == "--recovery-mixes") {
      options.recovery_mixes = static_cast<int>(n);
    } else if (arg == "--reader-mixes") {
      options.reader_mixes = static_cast<int>(n);
    } else if (arg == "--seed") {
      options.seed = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--change") {
      only.push_back(value);
    } else {
      std::fprintf(stderr, "unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  Figures total;
  long changes = 0;
  std::printf("%-38s %6s %6s %8s %10s %6s %8s %6s %s\n", "change", "calls", "cuts", "states",
              "recoveries", "bad", "read", "torn", "(journal before temps)");
  for (const auto& kind : Changes()) {
    if (!only.empty() && std::find(only.begin(), only.end(), kind.name) == only.end()) continue;
    Figures f;
    try {
      f = Sweep(kind.name, options);
    } catch (const std::exception& e) {
      std::printf("%s: the sweep could not run: %s\n", kind.name.c_str(), e.what());
      return 2;
    }
    ++changes;
    std::printf("%-38s %6ld %6ld %8ld %10ld %6ld %8ld %6ld %ld\n", f.change.c_str(), f.operations,
                f.cuts, f.states, f.recoveries, f.bad, f.reader_states, f.reader_torn,
                f.journal_before_temps);
    for (const auto& fault : f.faults) std::printf("  bad: %s\n", fault.c_str());
    std::fflush(stdout);
    total.operations += f.operations;
    total.cuts += f.cuts;
    total.states += f.states;
    total.recoveries += f.recoveries;
    total.bad += f.bad;
    total.journal_before_temps += f.journal_before_temps;
    total.reader_states += f.reader_states;
    total.reader_torn += f.reader_torn;
  }
  std::printf(
      "changes %ld, cuts %ld, states checked %ld (recoveries cut %ld), bad states %ld (journal "
      "before temps %ld); read without the journal %ld, torn %ld\n",
      changes, total.cuts, total.states, total.recoveries, total.bad, total.journal_before_temps,
      total.reader_states, total.reader_torn);
  return total.bad == 0 && total.reader_torn == 0 ? 0 : 1;
}
