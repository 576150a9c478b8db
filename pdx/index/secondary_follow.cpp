#include "pdx/index/secondary_follow.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pdx/error.h"
#include "pdx/index/driver_collation.h"
#include "pdx/index/key_order.h"
#include "pdx/index/secondary_builder.h"
#include "pdx/index/secondary_order.h"
#include "pdx/storage/block_reader.h"
#include "pdx/storage/read_ahead_file.h"

namespace pdx {
namespace {

std::uint64_t Mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

std::uint64_t Rotate(std::uint64_t x, int n) {
  return (x << n) | (x >> (64 - n));
}

// Two independent 64-bit hashes of `n` bytes, in one pass.
void Hash(const std::uint8_t* p, std::size_t n, std::uint64_t& first, std::uint64_t& second) {
  std::uint64_t a = 0x243F6A8885A308D3ull ^ n;
  std::uint64_t b = 0x13198A2E03707344ull + n;
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    a = Rotate((a ^ w) * 0x9E3779B97F4A7C15ull, 29);
    b = Rotate((b + w) * 0xC2B2AE3D27D4EB4Full, 31);
  }
  std::uint64_t tail = 0;
  for (std::size_t k = 0; i + k < n; ++k) tail |= static_cast<std::uint64_t>(p[i + k]) << (8 * k);
  first = Mix(a ^ tail);
  second = Mix(b + tail + 0x165667B19E3779F9ull);
}

// The records of a table or an index as a multiset: what the rebuild joins them by, the key of
// each X record without Blk Num (which the change moves; Tup Offset lies outside the key).
class RecordSums {
 public:
  explicit RecordSums(const SecondaryLayout& layout)
      : match_(static_cast<std::size_t>(layout.key_size)) {
    for (const SecondaryLayout::Part& part : layout.parts) {
      if (part.source == SecondaryLayout::Source::kBlock && part.x_offset < layout.key_size)
        moved_.push_back(part);
    }
  }
  void Add(const std::uint8_t* x) {
    std::memcpy(match_.data(), x, match_.size());
    for (const SecondaryLayout::Part& part : moved_)
      std::memset(match_.data() + part.x_offset, 0, static_cast<std::size_t>(part.size));
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    Hash(match_.data(), match_.size(), a, b);
    first_ += a;
    second_ += b;
    ++count_;
  }
  bool operator==(const RecordSums& other) const {
    return count_ == other.count_ && first_ == other.first_ && second_ == other.second_;
  }
  std::uint64_t count() const { return count_; }

 private:
  std::vector<SecondaryLayout::Part> moved_;  // the key's Blk Num
  std::vector<std::uint8_t> match_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::uint64_t count_ = 0;
};

// The index's entries as they stand, each pointed at its record's new place.
class FollowedIndex : public SecondaryRecords {
 public:
  FollowedIndex(Env& env, SecondaryLayout layout, const FoundSecondaryIndex& found,
                std::string table)
      : env_(env),
        layout_(std::move(layout)),
        x_path_(found.files.x_path),
        x_header_(found.x_header),
        label_(IndexLabel(found.definition) + " of " + std::move(table)) {}

  const SecondaryLayout& layout() const override { return layout_; }
  std::size_t size() const override { return static_cast<std::size_t>(count_); }
  std::string Label() const override { return label_; }

  void ForEach(const std::function<void(const std::uint8_t*)>& each) const override {
    auto file = env_.OpenForRead(x_path_);
    ReadAheadFile ahead(*file);
    BlockReader reader(ahead, x_header_, x_path_);
    Block block;
    std::size_t i = 0;
    while (reader.Next(block)) {
      for (int r = 0; r < block.count; ++r, ++i) {
        if (i >= new_places_.size())
          throw Error(Error::Kind::kIo, x_path_ + ": the index changed while it was rewritten");
        // The block is ours: each entry is pointed at its new place where it lies.
        std::uint8_t* x =
            block.records.data() +
            static_cast<std::size_t>(r) * static_cast<std::size_t>(x_header_.record_size);
        // Only an unkeyed table's entries hold a Tup No, which stays.
        RecordPlace place = layout_.keyed ? RecordPlace{} : PlaceOfSecondaryRecord(layout_, x);
        place.block = new_places_[i].block;
        place.tuple_offset = new_places_[i].offset;
        SetSecondaryRecordPlace(layout_, place, x);
        each(x);
      }
    }
    if (i != new_places_.size())
      throw Error(Error::Kind::kIo, x_path_ + ": the index changed while it was rewritten");
  }

  Env& env_;
  SecondaryLayout layout_;
  std::string x_path_;
  TableHeader x_header_;
  std::string label_;
  std::uint64_t count_ = 0;
  struct Place {
    std::uint16_t block;
    std::uint16_t offset;  // unkeyed: Tup Offset
  };
  std::vector<Place> new_places_;  // one per entry, in index order
};

}  // namespace

bool OnlyFieldsAdded(const TableHeader& old_db, const TableHeader& new_db) {
  if (old_db.file_type != new_db.file_type || old_db.key_fields != new_db.key_fields ||
      old_db.num_records != new_db.num_records || old_db.fields.size() >= new_db.fields.size()) {
    return false;
  }
  for (std::size_t i = 0; i < old_db.fields.size(); ++i) {
    const Field& a = old_db.fields[i];
    const Field& b = new_db.fields[i];
    if (a.type != b.type || a.size != b.size || a.name != b.name) return false;
  }
  return old_db.sort_order_name == new_db.sort_order_name && old_db.code_page == new_db.code_page;
}

// Each entry's new place is held until the index is written, 4 bytes an entry: an index larger
// than this is rebuilt, in bounded memory, rather than followed (the largest .X would take 1 GB,
// which a 32-bit process does not have to spare).
constexpr std::uint32_t kMaxFollowedEntries = 16u << 20;

// The index's view of the new table, learnt a block at a time; whether the index can follow
// the move is settled by Finish.
struct MovedRecordsFollower::State {
  State(const SecondaryLayout& l, const SecondaryDefinition& d, const std::string& sort_order,
        const TableHeader& db)
      : layout(l),
        order(layout, d.case_insensitive, sort_order),
        key_order(db),
        table_sums(layout) {}
  SecondaryLayout layout;
  SecondaryOrder order;
  KeyOrder key_order;
  bool keyed = false;
  int key_width = 0;
  int key_at = 0;
  int old_per_block = 0;  // records a block of the old table holds
  int new_per_block = 0;
  RecordSums table_sums;
  std::vector<std::uint8_t> x;
  std::vector<std::uint8_t> first_keys;
  std::vector<std::uint16_t> blocks;
  std::vector<int> block_counts;
  std::vector<std::uint32_t> starts;  // record number of each block's first record
  std::vector<std::uint8_t> last_key;
  std::uint32_t number = 0;
  bool KeyBefore(const std::uint8_t* a, const std::uint8_t* b) const {
    return key_order.ByBytes() ? std::memcmp(a, b, static_cast<std::size_t>(key_width)) < 0
                               : key_order.Compare(a, b) < 0;
  }
  const std::uint8_t* FirstKey(std::size_t block) const {
    return first_keys.data() + block * static_cast<std::size_t>(key_width);
  }
  // The block in chain order whose first key is the last one at or below `key`, as a search of
  // the primary index finds it; -1 when every block starts above it. `old_block`, where the
  // index had the record, says where to look first: a table filled block after block keeps its
  // records in the same order, so they land in the blocks over the same record numbers.
  std::ptrdiff_t BlockOf(const std::uint8_t* key, std::uint32_t old_block) const {
    if (old_block > 0 && old_per_block > 0 && new_per_block > 0) {
      // Below 2^31: at most 65535 blocks of at most 32762 records.
      const auto per = static_cast<std::uint32_t>(old_per_block);
      const auto per_new = static_cast<std::uint32_t>(new_per_block);
      const std::uint32_t first = (old_block - 1) * per;
      const std::size_t end = std::min<std::size_t>(blocks.size(), (first + per - 1) / per_new + 1);
      std::size_t at = first / per_new;
      if (at < end && !KeyBefore(key, FirstKey(at))) {
        for (; at < end; ++at) {
          if (at + 1 == blocks.size() || KeyBefore(key, FirstKey(at + 1)))
            return static_cast<std::ptrdiff_t>(at);
        }
      }
    }
    std::size_t low = 0;
    std::size_t high = blocks.size();  // the first block whose first key is above it
    while (low < high) {
      const std::size_t mid = (low + high) / 2;
      if (KeyBefore(key, FirstKey(mid))) {
        high = mid;
      } else {
        low = mid + 1;
      }
    }
    return static_cast<std::ptrdiff_t>(low) - 1;
  }
  // The block in chain order that holds record `number` (from 1); -1 when none does.
  std::ptrdiff_t BlockOfNumber(std::uint32_t number) const {
    if (number == 0 || starts.empty()) return -1;
    const std::uint32_t index = number - 1;
    // Filled blocks first, as the rewrite writes them.
    std::size_t at = new_per_block > 0 ? index / static_cast<std::uint32_t>(new_per_block) : 0;
    if (at >= starts.size() || starts[at] > index ||
        index - starts[at] >= static_cast<std::uint32_t>(block_counts[at])) {
      at = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), index) -
                                    starts.begin() - 1);
    }
    if (index - starts[at] >= static_cast<std::uint32_t>(block_counts[at])) return -1;
    return static_cast<std::ptrdiff_t>(at);
  }
};

MovedRecordsFollower::MovedRecordsFollower(Env& env, const FoundSecondaryIndex& found,
                                           const TableHeader& old_db, const TableHeader& new_db,
                                           std::string table)
    : env_(env), found_(found), new_db_(new_db), table_(std::move(table)) {
  if (!OnlyFieldsAdded(old_db, new_db)) return;
  if (found.x_header.num_records > kMaxFollowedEntries) return;
  try {
    const bool keyed = new_db.file_type == FileType::kKeyedDb;
    SecondaryLayout layout =
        MakeSecondaryLayout(new_db.fields, keyed ? new_db.key_fields : 0, found.definition, table_);
    layout.collation = DriverCollation::Find(new_db.sort_order_name, new_db.code_page);
    if (layout.record_size != found.x_header.record_size) return;
    state_ = std::make_unique<State>(layout, found.definition, new_db.sort_order_name, new_db);
    state_->keyed = keyed;
    state_->key_width = state_->key_order.width();
    state_->key_at =
        keyed
            ? state_->layout.parts[static_cast<std::size_t>(state_->layout.indexed_count)].x_offset
            : 0;
    state_->old_per_block = old_db.RecordsPerBlock();
    state_->new_per_block = new_db.RecordsPerBlock();
    state_->x.resize(static_cast<std::size_t>(state_->layout.record_size));
  } catch (const Error&) {
    state_.reset();
  }
}

MovedRecordsFollower::~MovedRecordsFollower() = default;

// The table: its records as the index would hold them, and where each block starts: in a keyed
// table, by its first key (its records ascending), else by record number.
void MovedRecordsFollower::AddBlock(int number, const std::uint8_t* records, int count) {
  added_ += static_cast<std::uint64_t>(count);
  if (!state_) return;
  try {
    AddRecords(number, records, count);
  } catch (const Error&) {
    state_.reset();
  }
}

void MovedRecordsFollower::AddRecords(int number, const std::uint8_t* records, int count) {
  State& s = *state_;
  const auto size = static_cast<std::size_t>(new_db_.record_size);
  if (s.keyed && count > 0) {
    // Strictly ascending, from the last key of the block before.
    const std::uint8_t* before = s.last_key.empty() ? nullptr : s.last_key.data();
    for (int i = 0; i < count; ++i) {
      const std::uint8_t* record = records + static_cast<std::size_t>(i) * size;
      if (before != nullptr && !s.KeyBefore(before, record)) {
        state_.reset();
        return;
      }
      before = record;
    }
    s.first_keys.insert(s.first_keys.end(), records, records + s.key_width);
    s.last_key.assign(before, before + s.key_width);
  }
  s.blocks.push_back(static_cast<std::uint16_t>(number));
  s.block_counts.push_back(count);
  s.starts.push_back(s.number);
  RecordPlace place;
  place.block = static_cast<std::uint16_t>(number);
  for (int i = 0; i < count; ++i) {
    place.tuple_number = s.number + 1;
    place.tuple_offset = static_cast<std::uint16_t>(static_cast<std::size_t>(i) * size);
    FillSecondaryRecord(s.layout, records + static_cast<std::size_t>(i) * size, place, s.x.data());
    s.table_sums.Add(s.x.data());
    ++s.number;
  }
}

std::unique_ptr<SecondaryRecords> MovedRecordsFollower::Finish() {
  if (!state_) return nullptr;
  State& s = *state_;
  const FoundSecondaryIndex& found = found_;
  const SecondaryLayout& layout = s.layout;
  const SecondaryDefinition& definition = found.definition;
  const bool keyed = s.keyed;
  try {
    auto out = std::make_unique<FollowedIndex>(env_, layout, found, table_);
    out->new_places_.reserve(found.x_header.num_records);
    // The index: its entries, in its order, each given its record's new place.
    RecordSums index_sums(layout);
    std::vector<int> found_counts(s.blocks.size(), 0);
    {
      auto file = env_.OpenForRead(found.files.x_path);
      ReadAheadFile ahead(*file);
      BlockReader reader(ahead, found.x_header, found.files.x_path);
      // Two blocks in turn: an entry is compared with the one before where that lies.
      Block blocks[2];
      int turn = 0;
      const std::uint8_t* before = nullptr;
      while (reader.Next(blocks[turn])) {
        const Block& block = blocks[turn];
        if (block.count > 0) turn ^= 1;
        for (int i = 0; i < block.count; ++i) {
          const std::uint8_t* x = block.Record(i, found.x_header.record_size);
          for (int p = 0; p < layout.indexed_count; ++p) {
            if (HasUnknownCapital(layout, new_db_.code_page, p, x)) return nullptr;
          }
          if (before != nullptr) {
            // Strictly ascending, as the rebuild orders them.
            if (s.order.Compare(before, x) >= 0) return nullptr;
            if (!keyed && !s.order.Ambiguity(before, x, layout.fields).empty()) return nullptr;
            if (definition.unique && s.order.SameIndexedValue(before, x)) return nullptr;
          }
          before = x;
          index_sums.Add(x);
          // Which block of the new table holds the record: by its key, or its number.
          const RecordPlace was = PlaceOfSecondaryRecord(layout, x);
          const std::ptrdiff_t at =
              keyed ? s.BlockOf(x + s.key_at, was.block) : s.BlockOfNumber(was.tuple_number);
          if (at < 0) return nullptr;
          const auto u = static_cast<std::size_t>(at);
          FollowedIndex::Place place{s.blocks[u], 0};
          if (!keyed) {
            place.offset =
                static_cast<std::uint16_t>((was.tuple_number - 1 - s.starts[u]) *
                                           static_cast<std::uint32_t>(new_db_.record_size));
          }
          ++found_counts[u];
          out->new_places_.push_back(place);
        }
      }
    }
    if (!(index_sums == s.table_sums) || found_counts != s.block_counts) return nullptr;
    out->count_ = index_sums.count();
    return out;
  } catch (const Error&) {
    return nullptr;  // the rebuild reads the files again and reports what it finds
  }
}

std::unique_ptr<SecondaryRecords> FollowMovedRecords(Env& env, const FoundSecondaryIndex& found,
                                                     const TableHeader& old_db,
                                                     const std::string& new_db_path,
                                                     const TableHeader& new_db,
                                                     const std::string& table) {
  MovedRecordsFollower follower(env, found, old_db, new_db, table);
  if (!follower.Following()) return nullptr;
  try {
    auto file = env.OpenForRead(new_db_path);
    ReadAheadFile ahead(*file);
    BlockReader reader(ahead, new_db, new_db_path);
    Block block;
    while (follower.Following() && reader.Next(block))
      follower.AddBlock(block.number, block.records.data(), block.count);
  } catch (const Error&) {
    return nullptr;  // the rebuild reads the files again and reports what it finds
  }
  return follower.Finish();
}

}  // namespace pdx
