#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace pdx {

// One run of a binary-key sort in memory: entries of a key and a payload of fixed size, sorted
// by their keys' bytes (memcmp, a key that is the start of a longer one first), entries of equal
// keys in the order they were added. Entries are held as the sort's scratch files hold them:
// u32 key size, key, payload. Touches no file, so that it may be filled and sorted on a thread
// of its own.
class KeyRun {
 public:
  // Runs of at most `capacity` bytes, what the sort needs beside the entries included.
  KeyRun(std::size_t payload_size, std::size_t capacity);
  KeyRun(KeyRun&&) = default;
  KeyRun& operator=(KeyRun&&) = default;

  // Whether an entry with a key of `key_size` bytes fits beside those held; the first always
  // does.
  bool Fits(std::size_t key_size) const {
    return items_.empty() ||
           used_ + 4 + key_size + payload_size_ + (items_.size() + 1) * kPerEntry <= capacity_;
  }
  void Add(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* payload);
  void Sort();

  std::size_t size() const { return items_.size(); }
  // Bytes every key of the run starts with.
  std::size_t shared_start() const { return shared_; }
  bool empty() const { return items_.empty(); }
  // The i-th entry (in sorted order once sorted) as the scratch files hold it.
  const std::uint8_t* Entry(std::size_t i) const { return buffer_.get() + items_[i].at; }
  std::size_t EntrySize(const std::uint8_t* entry) const {
    std::uint32_t n;
    std::memcpy(&n, entry, 4);
    return 4 + n + payload_size_;
  }
  // Asks for the i-th entry to be brought to the cache: entries in sorted order lie all over
  // the buffer.
  void Prefetch(std::size_t i) const { __builtin_prefetch(Entry(i)); }
  // Appends the entries from the `next`-th on to `out` while `out` stays within `limit` bytes
  // (one at least); returns the number of the first entry left.
  std::size_t AppendTo(std::size_t next, std::vector<std::uint8_t>& out, std::size_t limit) const;

  // Empties the run and keeps its memory for the next; Release gives the memory back.
  void Clear();
  void Release();

 private:
  void Prefault(std::size_t bytes);

  // An entry's place in the buffer and the first eight bytes of its key after the start every
  // key of the run shares (big-endian, zeros past the key's end), split so that an item takes
  // twelve bytes.
  struct Item {
    std::uint32_t hi;
    std::uint32_t lo;
    std::uint32_t at;
  };
  // An item in `items_` and in the radix passes' second array.
  static constexpr std::size_t kPerEntry = 2 * sizeof(Item);

  std::size_t payload_size_;
  std::size_t capacity_;
  // Entries; taken from the system as they come, a step ahead at most (Prefault).
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::size_t used_ = 0;
  // Bytes of the buffer, and items of both arrays, asked for from the system (Prefault).
  std::size_t ready_ = 0;
  std::size_t items_ready_ = 0;
  // Bytes every key added so far starts with (those of the first key).
  std::size_t shared_ = 0;
  std::vector<Item> items_;
  std::vector<Item> spare_;
};

}  // namespace pdx
