// file_sum_bench: how fast a switch journal's file checksum runs, beside copying the same bytes.
// Not a test: it prints GB/s for the checksum of each journal version and for memcpy, over a
// buffer that stays in cache, as a writer's buffer does when it is summed on its way out.
//   file_sum_bench [MB]   (bytes summed per figure, default 2048)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "pdx/journal/file_sum.h"

namespace {

constexpr std::size_t kBuffer = 1u << 20;
constexpr std::size_t kAppend = 64u << 10;  // about what a writer hands on at a time

template <class Run>
double GbPerSecond(std::size_t total, const Run& run) {
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    const auto start = std::chrono::steady_clock::now();
    run();
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (s > 0 && total / s / 1e9 > best) best = total / s / 1e9;
  }
  return best;
}

template <class Summer>
double Sum(const std::vector<std::uint8_t>& buf, std::size_t total, std::uint64_t& out) {
  return GbPerSecond(total, [&] {
    Summer summer(total);
    for (std::size_t done = 0; done < total; done += kAppend)
      summer.Add(buf.data() + done % kBuffer, kAppend);
    out ^= summer.Sum();
  });
}

}  // namespace

int main(int argc, char** argv) {
  const long mb = argc > 1 ? std::atol(argv[1]) : 2048;
  if (mb <= 0) {
    std::fprintf(stderr, "usage: file_sum_bench [MB]  (MB a positive number)\n");
    return 2;
  }
  const std::size_t total = static_cast<std::size_t>(mb) << 20;
  std::vector<std::uint8_t> buf(kBuffer), copy(kBuffer);
  for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<std::uint8_t>(i * 131 + 7);
  std::uint64_t sums = 0;
  const double lanes = Sum<pdx::FileSummer>(buf, total, sums);
  const double serial = Sum<pdx::SerialFileSummer>(buf, total, sums);
  const double memcpy_rate = GbPerSecond(total, [&] {
    for (std::size_t done = 0; done < total; done += kAppend) {
      std::memcpy(copy.data() + done % kBuffer, buf.data() + done % kBuffer, kAppend);
      sums ^= copy[done % kBuffer];
    }
  });
  std::printf("%ld MB in %zu KB appends, best of 3:\n", mb, kAppend >> 10);
  std::printf("  file sum, version 3 (four lanes)  %6.2f GB/s\n", lanes);
  std::printf("  file sum, version 2 (one chain)   %6.2f GB/s\n", serial);
  std::printf("  memcpy                            %6.2f GB/s\n", memcpy_rate);
  std::printf("(%016llx)\n", static_cast<unsigned long long>(sums));  // keeps the work
  return 0;
}
