#include "pdx/index/key_run.h"

#include <algorithm>
#include <array>

#include "pdx/storage/prefault.h"

namespace pdx {
namespace {

// Fresh memory is asked for in steps of what the run holds (PrefaultForWriting), between these.
constexpr std::size_t kFirstStep = 64u << 10;
constexpr std::size_t kMostStep = 1u << 20;

std::uint32_t KeySizeAt(const std::uint8_t* p) {
  std::uint32_t n;
  std::memcpy(&n, p, 4);
  return n;
}

}  // namespace

KeyRun::KeyRun(std::size_t payload_size, std::size_t capacity)
    : payload_size_(payload_size), capacity_(capacity) {}

void KeyRun::Add(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* payload) {
  const std::size_t n = 4 + key_size + payload_size_;
  if (!buffer_) {
    buffer_ = std::make_unique_for_overwrite<std::uint8_t[]>(std::max(capacity_, n));
    // Both arrays take turns in the radix passes: each can hold a full run.
    const std::size_t most = capacity_ / (kPerEntry + 4 + payload_size_) + 1;
    items_.reserve(most);
    spare_.reserve(most);
    ready_ = 0;
    items_ready_ = 0;
  }
  if (used_ + n > ready_) Prefault(used_ + n);
  std::uint8_t* p = buffer_.get() + used_;
  const auto size = static_cast<std::uint32_t>(key_size);
  std::memcpy(p, &size, 4);
  if (key_size != 0) std::memcpy(p + 4, key, key_size);
  if (payload_size_ != 0) std::memcpy(p + 4 + key_size, payload, payload_size_);
  if (items_.empty()) {
    shared_ = key_size;
  } else {
    const std::uint8_t* first = buffer_.get() + 4;
    const std::size_t m = std::min(shared_, key_size);
    std::size_t i = 0;
    while (i < m && key[i] == first[i]) ++i;
    shared_ = i;
  }
  items_.push_back({0, 0, static_cast<std::uint32_t>(used_)});
  used_ += n;
}

// Readies the buffer for `bytes`, and the items (both arrays: Sort uses both) for as many
// entries as fit there, a step beyond; a small run stays small.
void KeyRun::Prefault(std::size_t bytes) {
  const std::size_t total = std::max(capacity_, bytes);
  const std::size_t step = std::clamp(ready_, kFirstStep, kMostStep);
  const std::size_t next = std::min(total, std::max(bytes, ready_ + step));
  if (next <= ready_) return;
  PrefaultForWriting(buffer_.get() + ready_, next - ready_);
  // Entries take at least their size field and payload.
  const std::size_t items = std::min(items_.capacity(), next / (4 + payload_size_) + 1);
  if (items > items_ready_) {
    for (auto* array : {&items_, &spare_}) {
      if (array->capacity() >= items)
        PrefaultForWriting(array->data() + items_ready_, (items - items_ready_) * sizeof(Item));
    }
    items_ready_ = items;
  }
  ready_ = next;
}

void KeyRun::Sort() {
  const std::size_t n = items_.size();
  if (n < 2) return;
  const std::uint8_t* base = buffer_.get();
  // The bytes every key of the run starts with decide nothing; the eight after them decide
  // most of the order by radix passes, the rest of the keys only ties.
  const std::size_t shared = shared_;
  // Counts of each byte value at each of the eight places, least significant first.
  std::vector<std::array<std::uint32_t, 256>> counts(8);
  for (auto& c : counts) c.fill(0);
  for (Item& item : items_) {
    const std::uint8_t* p = base + item.at;
    const std::size_t m = std::min<std::size_t>(8, KeySizeAt(p) - shared);
    std::uint8_t b[8] = {};
    std::memcpy(b, p + 4 + shared, m);
    item.hi = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) |
              (std::uint32_t{b[2]} << 8) | b[3];
    item.lo = (std::uint32_t{b[4]} << 24) | (std::uint32_t{b[5]} << 16) |
              (std::uint32_t{b[6]} << 8) | b[7];
    for (int k = 0; k < 8; ++k) ++counts[static_cast<std::size_t>(k)][b[7 - k]];
  }
  // Each pass keeps the order of the one before where its byte ties: after the last, items are
  // in the order of their eight bytes and, where those tie, in the order they were added.
  spare_.resize(n);
  for (int k = 0; k < 8; ++k) {
    auto& c = counts[static_cast<std::size_t>(k)];
    const auto shift = static_cast<unsigned>(8 * (k % 4));
    const bool high = k >= 4;
    std::uint8_t some = high ? static_cast<std::uint8_t>(items_[0].hi >> shift)
                             : static_cast<std::uint8_t>(items_[0].lo >> shift);
    if (c[some] == n) continue;  // every key has the same byte here
    std::uint32_t next = 0;
    for (auto& v : c) {
      const std::uint32_t here = v;
      v = next;
      next += here;
    }
    for (const Item& item : items_) {
      const auto byte = static_cast<std::uint8_t>((high ? item.hi : item.lo) >> shift);
      spare_[c[byte]++] = item;
    }
    items_.swap(spare_);
  }
  // Where the eight bytes tie, the rest of the keys decide, then the order of adding. The keys
  // lie all over the buffer: those of the ties ahead are fetched while these are compared.
  auto later_bytes = [base, shared](const Item& x, const Item& y) {
    const std::uint8_t* a = base + x.at;
    const std::uint8_t* b = base + y.at;
    const std::size_t na = KeySizeAt(a) - shared;
    const std::size_t nb = KeySizeAt(b) - shared;
    const int c = std::memcmp(a + 4 + shared, b + 4 + shared, std::min(na, nb));
    if (c != 0) return c < 0;
    return na != nb ? na < nb : x.at < y.at;
  };
  constexpr std::size_t kAhead = 16;
  auto same = [this](std::size_t a, std::size_t b) {
    return items_[a].hi == items_[b].hi && items_[a].lo == items_[b].lo;
  };
  auto fetch_ties = [&](std::size_t from, std::size_t to) {
    for (std::size_t k = std::max<std::size_t>(from, 1); k < std::min(n, to); ++k) {
      if (!same(k - 1, k)) continue;
      Prefetch(k - 1);
      Prefetch(k);
    }
  };
  fetch_ties(0, kAhead);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && same(i, j)) ++j;
    fetch_ties(i + kAhead, j + kAhead);
    if (j - i > 1)
      std::sort(items_.begin() + static_cast<std::ptrdiff_t>(i),
                items_.begin() + static_cast<std::ptrdiff_t>(j), later_bytes);
    i = j;
  }
}

std::size_t KeyRun::AppendTo(std::size_t next, std::vector<std::uint8_t>& out,
                             std::size_t limit) const {
  constexpr std::size_t kAhead = 8;
  const std::size_t n = items_.size();
  for (std::size_t k = next; k < std::min(n, next + kAhead); ++k) Prefetch(k);
  for (; next < n; ++next) {
    const std::uint8_t* e = Entry(next);
    const std::size_t size = EntrySize(e);
    if (!out.empty() && out.size() + size > limit) break;
    if (next + kAhead < n) Prefetch(next + kAhead);
    out.insert(out.end(), e, e + size);
  }
  return next;
}

void KeyRun::Clear() {
  used_ = 0;
  items_.clear();
}

void KeyRun::Release() {
  Clear();
  buffer_.reset();
  std::vector<Item>().swap(items_);
  std::vector<Item>().swap(spare_);
}

}  // namespace pdx
