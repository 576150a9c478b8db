#include "pdx/journal/file_sum.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace pdx {
namespace {

constexpr std::uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;

std::uint64_t ByteSwap(std::uint64_t w) {
  std::uint64_t out = 0;
  for (int k = 0; k < 8; ++k) out = (out << 8) | ((w >> (8 * k)) & 0xFF);
  return out;
}

// Sums are of the bytes, not of the machine's words.
std::uint64_t Load(const std::uint8_t* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::big) w = ByteSwap(w);
  return w;
}

// For a given word each part is invertible (xor, an odd multiplier, an xor-shift): one word
// changed, or the same word into another state, always gives another state.
std::uint64_t Step(std::uint64_t h, std::uint64_t w) {
  h = (h ^ w) * kMultiplier;
  return h ^ (h >> 29);
}

// Spreads every bit of the folded lanes over the whole sum; invertible too.
std::uint64_t Finish(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

}  // namespace

// Each lane starts apart, so that the same words in another lane give another sum.
FileSummer::FileSummer(std::uint64_t size)
    : size_(size),
      lanes_{0xBB67AE8584CAA73Bull, 0x3C6EF372FE94F82Bull, 0xA54FF53A5F1D36F1ull,
             0x510E527FADE682D1ull} {}

void FileSummer::Add(const std::uint8_t* p, std::size_t n) {
  if (held_count_ > 0) {
    const std::size_t take = std::min(n, kStride - held_count_);
    std::memcpy(held_ + held_count_, p, take);
    held_count_ += take;
    p += take;
    n -= take;
    if (held_count_ < kStride) return;
    Blocks(held_, 1);
    held_count_ = 0;
  }
  Blocks(p, n / kStride);
  p += n / kStride * kStride;
  n %= kStride;
  std::memcpy(held_, p, n);
  held_count_ = n;
}

void FileSummer::Blocks(const std::uint8_t* p, std::size_t count) {
  // Four independent chains in registers: their multiplies overlap.
  std::uint64_t a = lanes_[0], b = lanes_[1], c = lanes_[2], d = lanes_[3];
  for (; count > 0; --count, p += kStride) {
    a = Step(a, Load(p));
    b = Step(b, Load(p + 8));
    c = Step(c, Load(p + 16));
    d = Step(d, Load(p + 24));
  }
  lanes_[0] = a;
  lanes_[1] = b;
  lanes_[2] = c;
  lanes_[3] = d;
}

std::uint64_t FileSummer::Sum() const {
  std::uint64_t h = 0x6A09E667F3BCC908ull ^ size_;
  for (std::uint64_t lane : lanes_) h = Step(h, lane);
  // The last bytes as words padded with zeros: the size tells how many there were.
  for (std::size_t at = 0; at < held_count_; at += 8) {
    std::uint8_t word[8] = {};
    std::memcpy(word, held_ + at, std::min<std::size_t>(8, held_count_ - at));
    h = Step(h, Load(word));
  }
  return Finish(h);
}

SerialFileSummer::SerialFileSummer(std::uint64_t size) : h_(0x6A09E667F3BCC909ull ^ size) {}

void SerialFileSummer::Add(const std::uint8_t* p, std::size_t n) {
  if (held_ > 0) {
    const std::size_t take = std::min(n, 8 - held_);
    std::memcpy(tail_ + held_, p, take);
    held_ += take;
    p += take;
    n -= take;
    if (held_ < 8) return;
    Word(tail_);
    held_ = 0;
  }
  for (; n >= 8; p += 8, n -= 8) Word(p);
  std::memcpy(tail_, p, n);
  held_ = n;
}

std::uint64_t SerialFileSummer::Sum() const {
  std::uint64_t h = h_;
  for (std::size_t i = 0; i < held_; ++i) h = (h ^ tail_[i]) * 0x100000001B3ull;
  return h;
}

void SerialFileSummer::Word(const std::uint8_t* p) {
  h_ = Step(h_, Load(p));
}

}  // namespace pdx
