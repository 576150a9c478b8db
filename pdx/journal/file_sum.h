#pragma once

#include <cstddef>
#include <cstdint>

namespace pdx {

// What a switch journal records of a prepared file: enough to tell it from any other version of
// the file it replaces. Every byte counts, at its position, and so does the size.
struct FileSum {
  std::uint64_t size = 0;
  std::uint64_t sum = 0;
  bool operator==(const FileSum&) const = default;
};

// The checksum of a file of `size` bytes in journals of version 3. Four lanes each take every
// fourth 8-byte little-endian word, so that the processor runs them side by side and summing a
// file as it is written costs about what copying it does; at the end the lanes, the size and the
// last size % 32 bytes are folded into one. The bytes may come cut in any way: the sum is that
// of the bytes in order.
class FileSummer {
 public:
  explicit FileSummer(std::uint64_t size);
  void Add(const std::uint8_t* p, std::size_t n);
  std::uint64_t Sum() const;

 private:
  static constexpr std::size_t kStride = 32;
  void Blocks(const std::uint8_t* p, std::size_t count);
  std::uint64_t size_;
  std::uint64_t lanes_[4];
  std::uint8_t held_[kStride] = {};
  std::size_t held_count_ = 0;  // bytes in held_, fewer than kStride
};

// The checksum of journals of version 2, which the previous release may have left behind when
// it was stopped in a switch: one chain over 8-byte words, then the last bytes one by one. Its
// speed is the multiplier's latency, so only recovery uses it.
class SerialFileSummer {
 public:
  explicit SerialFileSummer(std::uint64_t size);
  void Add(const std::uint8_t* p, std::size_t n);
  std::uint64_t Sum() const;

 private:
  void Word(const std::uint8_t* p);
  std::uint64_t h_;
  std::uint8_t tail_[8] = {};
  std::size_t held_ = 0;  // bytes in tail_, fewer than 8
};

}  // namespace pdx
