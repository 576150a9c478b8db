#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "pdx/index/external_sort.h"

namespace pdx::testing {

// Small runs while it lives, so that a table of a few thousand records takes hundreds of them
// and merges in rounds.
class SmallRuns {
 public:
  explicit SmallRuns(std::size_t bytes) { SetSortRunBytes(bytes); }
  ~SmallRuns() { SetSortRunBytes(0); }
  SmallRuns(const SmallRuns&) = delete;
  SmallRuns& operator=(const SmallRuns&) = delete;
};

// The sort's scratch files left in `dir`.
inline std::vector<std::string> ScratchFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(".sort") != std::string::npos) out.push_back(name);
  }
  return out;
}

}  // namespace pdx::testing
