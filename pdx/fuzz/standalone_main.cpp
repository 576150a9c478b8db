// Runs the fuzz target without libFuzzer: on each file given, and on deterministic damaged
// copies of it (bytes flipped, cut short), so that the corpus can run as an ordinary test.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
  int mutations = 0;
  int files = 0;
  std::uint32_t seed = 12345;
  auto next = [&seed] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 8;
  };
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--mutate" && i + 1 < argc) {
      mutations = std::atoi(argv[++i]);
      continue;
    }
    std::ifstream in(arg, std::ios::binary);
    std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
    LLVMFuzzerTestOneInput(data.data(), data.size());
    for (int m = 0; m < mutations && !data.empty(); ++m) {
      std::vector<std::uint8_t> copy = data;
      int edits = 1 + static_cast<int>(next() % 8);
      for (int e = 0; e < edits; ++e) {
        // Mostly the header and the first blocks, where the structure is.
        std::size_t limit = std::min<std::size_t>(copy.size(), 0x1800);
        copy[next() % limit] = static_cast<std::uint8_t>(next());
      }
      if (next() % 4 == 0) copy.resize(next() % copy.size());
      LLVMFuzzerTestOneInput(copy.data(), copy.size());
    }
    ++files;
  }
  std::printf("%d inputs, %d damaged copies each: no crash\n", files, mutations);
  return 0;
}
