#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pdx/index/binary_key_sort.h"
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

// The payloads (each a 4-byte number) in the order the sorter reads them.
inline std::vector<std::uint32_t> ReadOrder(const BinaryKeySorter& sorter) {
  std::vector<std::uint32_t> got;
  auto pass = sorter.Read();
  BinaryKeySorter::Entry e;
  while (pass->Next(e)) {
    std::uint32_t i;
    std::memcpy(&i, e.payload, 4);
    got.push_back(i);
  }
  return got;
}

}  // namespace pdx::testing
