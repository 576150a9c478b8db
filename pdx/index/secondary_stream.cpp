#include "pdx/index/secondary_stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "pdx/error.h"
#include "pdx/index/driver_collation.h"
#include "pdx/index/secondary_builder.h"
#include "pdx/storage/block_reader.h"

namespace pdx {
namespace {

// Record numbers ride behind a record big-endian, so that their bytes sort as the numbers.
void PutNumber(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

std::uint32_t GetNumber(const std::uint8_t* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
  return v;
}

// Finds, in records sorted so that equal indexed values lie side by side (each record followed
// by its number in the table), the value repeated first in table order: the run of equal values
// whose second record in table order comes earliest.
class RepeatedValues {
 public:
  // Null: nothing to find.
  explicit RepeatedValues(const SecondaryLayout* layout) : on_(layout != nullptr) {
    if (layout == nullptr) return;
    const SecondaryLayout::Part& last =
        layout->parts[static_cast<std::size_t>(layout->indexed_count - 1)];
    value_ = static_cast<std::size_t>(last.x_offset + last.size);
    size_ = static_cast<std::size_t>(layout->record_size);
  }

  // `r` follows `before` (null for the first record).
  void Add(const std::uint8_t* r, const std::uint8_t* before) {
    if (!on_) return;
    const std::uint32_t number = GetNumber(r + size_);
    if (before == nullptr || std::memcmp(before, r, value_) != 0) {
      lowest_ = number;
      second_ = kNone;
      return;
    }
    second_ = std::min(second_, std::max(lowest_, number));
    lowest_ = std::min(lowest_, number);
    if (second_ < first_number_) {
      first_number_ = second_;
      first_.assign(r, r + size_);  // every record of the run holds the value
    }
  }
  // An X record holding the value; empty when no value repeats.
  const std::vector<std::uint8_t>& first() const { return first_; }

 private:
  static constexpr std::uint32_t kNone = 0xFFFFFFFFu;
  bool on_;
  std::size_t value_ = 0;
  std::size_t size_ = 0;
  std::uint32_t lowest_ = kNone;
  std::uint32_t second_ = kNone;
  std::vector<std::uint8_t> first_;
  std::uint32_t first_number_ = kNone;
};

}  // namespace

SecondaryIndexStream::SecondaryIndexStream(Env& env, const std::string& db_path,
                                           const TableHeader& db,
                                           const SecondaryDefinition& definition,
                                           const std::string& table)
    : env_(env), db_path_(db_path), db_(db), definition_(definition), table_(table) {
  const bool keyed = db.file_type == FileType::kKeyedDb;
  layout_ = MakeSecondaryLayout(db.fields, keyed ? db.key_fields : 0, definition, table);
  layout_.collation = DriverCollation::Find(db.sort_order_name, db.code_page);
  order_ =
      std::make_unique<SecondaryOrder>(layout_, definition.case_insensitive, db.sort_order_name);
  describe_ = DescribeSecondaryRecord(layout_, db.code_page, table);
}

SecondaryIndexStream::~SecondaryIndexStream() = default;

std::unique_ptr<SecondaryIndexStream> SecondaryIndexStream::Build(
    Env& env, const std::string& db_path, const TableHeader& db,
    const SecondaryDefinition& definition, const std::string& table,
    const PreviousSecondaryIndex* previous, Checks checks) {
  std::unique_ptr<SecondaryIndexStream> s(
      new SecondaryIndexStream(env, db_path, db, definition, table));
  std::unique_ptr<ExternalSorter> previous_sorted;
  if (previous != nullptr) {
    try {
      previous_sorted = s->SortPrevious(*previous);
    } catch (const Error&) {
      previous_sorted.reset();  // a damaged index is rebuilt from the table alone
    }
    if (previous_sorted && previous_sorted->size() == 0) previous_sorted.reset();
  }
  bool ordered = false;
  if (previous_sorted) {
    ordered = s->OrderAfterPrevious(*previous_sorted);
    previous_sorted.reset();
    if (ordered) ordered = s->CheckOrder();
    if (!ordered) {
      s->kept_.reset();
      s->fresh_.reset();
    }
  }
  if (!ordered) {
    s->SortAfresh();
    if (checks == Checks::kNow) {
      s->CheckSorted();
    } else {
      s->check_while_writing_ = true;
    }
  } else if (definition.unique) {
    s->CheckUnique();
  }
  return s;
}

std::string SecondaryIndexStream::Label() const {
  return IndexLabel(definition_) + " of " + table_;
}

std::unique_ptr<ExternalSorter> SecondaryIndexStream::NewSorter(std::size_t record_size,
                                                                ExternalSorter::Less less) {
  return std::make_unique<ExternalSorter>(SortScratch{&env_, table_}, record_size, std::move(less));
}

void SecondaryIndexStream::StartTable() {
  count_ = 0;
  made_ = Maker{};
  made_.Start(layout_);
}

void SecondaryIndexStream::Maker::Start(const SecondaryLayout& layout) {
  number = 0;
  // Room for the record's number behind it, as the sort of AddToSort takes it.
  x.assign(static_cast<std::size_t>(layout.record_size) + 4, 0);
  unknown.assign(static_cast<std::size_t>(layout.indexed_count), {});
  unknown_number.assign(static_cast<std::size_t>(layout.indexed_count), 0);
}

void SecondaryIndexStream::TableBlock(Maker& m, int block, const std::uint8_t* records, int count,
                                      const EachRecord& each) const {
  RecordPlace place;
  place.block = static_cast<std::uint16_t>(block);
  for (int i = 0; i < count; ++i) {
    place.tuple_number = m.number + 1;  // the engine counts from 1
    place.tuple_offset = static_cast<std::uint16_t>(i * db_.record_size);
    FillSecondaryRecord(
        layout_, records + static_cast<std::size_t>(i) * static_cast<std::size_t>(db_.record_size),
        place, m.x.data());
    for (int p = 0; p < layout_.indexed_count; ++p) {
      auto& first = m.unknown[static_cast<std::size_t>(p)];
      if (first.empty() && HasUnknownCapital(layout_, db_.code_page, p, m.x.data())) {
        first = m.x;
        m.unknown_number[static_cast<std::size_t>(p)] = m.number;
      }
    }
    each(m.x.data(), m.number++);
  }
}

void SecondaryIndexStream::EndTable() {
  for (int p = 0; p < layout_.indexed_count; ++p) {
    const auto k = static_cast<std::size_t>(p);
    // The first in table order, of whichever thread made it.
    const std::vector<std::uint8_t>* first = &made_.unknown[k];
    const auto& other = thread_made_.unknown;
    if (k < other.size() && !other[k].empty() &&
        (first->empty() || thread_made_.unknown_number[k] < made_.unknown_number[k]))
      first = &other[k];
    if (!first->empty())
      throw UnknownCapitalError(definition_, layout_, p, db_.sort_order_name, table_,
                                describe_(first->data()));
  }
}

void SecondaryIndexStream::ReadTable(const EachRecord& each) {
  auto file = env_.OpenForRead(db_path_);
  BlockReader reader(*file, db_, db_path_);
  Block block;
  StartTable();
  while (reader.Next(block))
    TableBlock(made_, block.number, block.records.data(), block.count, each);
  count_ = made_.number;
  EndTable();
}

// The previous index's keys, each followed by its place in the index, sorted by their bytes.
std::unique_ptr<ExternalSorter> SecondaryIndexStream::SortPrevious(
    const PreviousSecondaryIndex& previous) {
  const std::size_t key = static_cast<std::size_t>(layout_.key_size);
  auto sorter = NewSorter(key + 4, [key](const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, key) < 0;
  });
  auto file = env_.OpenForRead(previous.x_path);
  BlockReader reader(*file, previous.x_header, previous.x_path);
  Block block;
  std::vector<std::uint8_t> entry(key + 4);
  std::uint32_t place = 0;
  while (reader.Next(block)) {
    for (int i = 0; i < block.count; ++i) {
      std::memcpy(entry.data(), block.Record(i, previous.x_header.record_size), key);
      PutNumber(entry.data() + key, place++);
      sorter->Add(entry.data());
    }
  }
  sorter->Finish();
  return sorter;
}

// Joins the table's records to the previous index's by their key bytes. False when the
// previous index cannot serve (it holds a key twice).
bool SecondaryIndexStream::OrderAfterPrevious(ExternalSorter& previous) {
  const std::size_t size = static_cast<std::size_t>(layout_.record_size);
  const std::size_t key = static_cast<std::size_t>(layout_.key_size);
  auto by_key = NewSorter(size + 4, [key](const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, key) < 0;
  });
  std::vector<std::uint8_t> entry(size + 4);
  ReadTable([&](const std::uint8_t* x, std::uint32_t number) {
    std::memcpy(entry.data(), x, size);
    PutNumber(entry.data() + size, number);
    by_key->Add(entry.data());
  });
  by_key->Finish();

  kept_ = NewSorter(size + 4, [size](const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a + size, b + size, 4) < 0;
  });
  const SecondaryOrder& order = *order_;
  fresh_ = NewSorter(size + 4, [&order, size](const std::uint8_t* a, const std::uint8_t* b) {
    const int c = order.Compare(a, b);
    return c != 0 ? c < 0 : std::memcmp(a + size, b + size, 4) < 0;
  });
  auto records = by_key->Read();
  auto olds = previous.Read();
  const std::uint8_t* old = olds->Next();
  bool taken = false;
  std::vector<std::uint8_t> last(key);
  // Moves to the next previous key; false when it repeats the one before.
  auto advance = [&] {
    std::memcpy(last.data(), old, key);
    old = olds->Next();
    taken = false;
    return old == nullptr || std::memcmp(old, last.data(), key) != 0;
  };
  while (const std::uint8_t* r = records->Next()) {
    while (old != nullptr && std::memcmp(old, r, key) < 0) {
      if (!advance()) return false;
    }
    // A record found twice is not the same record: the first in table order keeps the place.
    if (old != nullptr && !taken && std::memcmp(old, r, key) == 0) {
      std::memcpy(entry.data(), r, size);
      std::memcpy(entry.data() + size, old + key, 4);
      kept_->Add(entry.data());
      taken = true;
    } else {
      fresh_->Add(r);
    }
  }
  while (old != nullptr) {
    if (!advance()) return false;
  }
  records.reset();
  by_key.reset();
  kept_->Finish();
  fresh_->Finish();
  return true;
}

void SecondaryIndexStream::SortAfresh() {
  // The record's number in the table serves the unique check only.
  sorted_ = std::make_unique<BinaryKeySorter>(
      SortScratch{&env_, table_},
      static_cast<std::size_t>(layout_.record_size) + (definition_.unique ? 4 : 0));
  ReadTable([this](const std::uint8_t*, std::uint32_t number) { AddToSort(number); });
  sorted_->Finish();
}

void SecondaryIndexStream::MakeKey(Maker& m, std::uint32_t number) const {
  PutNumber(m.x.data() + static_cast<std::size_t>(layout_.record_size), number);
  m.key.clear();
  order_->AppendBinaryKey(m.x.data(), m.key);
}

void SecondaryIndexStream::AddToSort(std::uint32_t number) {
  MakeKey(made_, number);
  sorted_->Add(made_.key.data(), made_.key.size(), made_.x.data());
}

std::unique_ptr<SecondaryIndexStream> SecondaryIndexStream::Start(
    Env& env, const TableHeader& db, const SecondaryDefinition& definition,
    const std::string& table, std::size_t run_bytes) {
  std::unique_ptr<SecondaryIndexStream> s(
      new SecondaryIndexStream(env, table, db, definition, table));
  s->sorted_ = std::make_unique<BinaryKeySorter>(
      SortScratch{&env, table},
      static_cast<std::size_t>(s->layout_.record_size) + (definition.unique ? 4 : 0), run_bytes);
  s->StartTable();
  s->thread_made_.Start(s->layout_);
  SecondaryIndexStream* self = s.get();
  s->thread_ = std::make_unique<KeySortThread>(
      *s->sorted_, [self](int tag, const std::uint8_t* bytes, std::size_t size) {
        self->Turn(tag, bytes, size);
      });
  return s;
}

// On the thread: a block's records, or the entries the caller made of them (kEntries).
void SecondaryIndexStream::Turn(int tag, const std::uint8_t* bytes, std::size_t size) {
  Maker& m = thread_made_;
  const std::size_t payload = sorted_->payload_size();
  if (tag == kEntries) {
    for (std::size_t at = 0; at < size; ++m.number) {
      std::uint32_t key_size;
      std::memcpy(&key_size, bytes + at, 4);
      thread_->Add(bytes + at + 4, key_size, bytes + at + 4 + key_size);
      at += 4 + key_size + payload;
    }
    return;
  }
  TableBlock(m, tag, bytes, static_cast<int>(size / static_cast<std::size_t>(db_.record_size)),
             [&](const std::uint8_t*, std::uint32_t number) {
               MakeKey(m, number);
               thread_->Add(m.key.data(), m.key.size(), m.x.data());
             });
}

// Making the keys is about as much work as sorting them: the thread makes them while it keeps
// up, and the caller while the thread's input waits.
void SecondaryIndexStream::AddBlock(int block, const std::uint8_t* records, int count) {
  const std::size_t size =
      static_cast<std::size_t>(count) * static_cast<std::size_t>(db_.record_size);
  if (thread_->Waiting() < kThreadBehind) {
    made_.number += static_cast<std::uint32_t>(count);
    thread_->Put(block, records, size);
    return;
  }
  entries_.clear();
  TableBlock(made_, block, records, count, [this](const std::uint8_t* x, std::uint32_t number) {
    PutNumber(made_.x.data() + static_cast<std::size_t>(layout_.record_size), number);
    // The entry as the run holds it: its key's size, the key, the payload.
    const std::size_t at = entries_.size();
    entries_.resize(at + 4);
    order_->AppendBinaryKey(x, entries_);
    const auto key_size = static_cast<std::uint32_t>(entries_.size() - at - 4);
    std::memcpy(entries_.data() + at, &key_size, 4);
    entries_.insert(entries_.end(), x, x + sorted_->payload_size());
  });
  thread_->Put(kEntries, entries_.data(), entries_.size());
}

void SecondaryIndexStream::Finish() {
  thread_->Finish();
  thread_.reset();
  count_ = made_.number;
  EndTable();
  sorted_->Finish();
  check_while_writing_ = true;
}

// The X records in order, once merged: a file read front to back, a chunk at a time.
class SecondaryIndexStream::SortedRecords {
 public:
  SortedRecords(Env& env, std::string path, std::size_t record_size)
      : env_(env), path_(std::move(path)), record_size_(record_size) {
    out_ = env_.Create(path_);
  }
  ~SortedRecords() {
    try {
      out_.reset();
      if (env_.FileExists(path_)) env_.Remove(path_);
    } catch (const Error&) {
      // The next open of the table removes what is left.
    }
  }
  SortedRecords(const SortedRecords&) = delete;
  SortedRecords& operator=(const SortedRecords&) = delete;

  void Add(const std::uint8_t* record) {
    pending_.insert(pending_.end(), record, record + record_size_);
    if (pending_.size() >= kChunk) Flush();
  }
  // Scratch needs no sync: a crash discards it.
  void Close() {
    Flush();
    out_->Close();
    out_.reset();
  }
  template <typename Visit>
  void ForEach(const Visit& visit) const {
    auto in = env_.OpenForRead(path_);
    const std::uint64_t size = in->Size();
    std::vector<std::uint8_t> buffer(kChunk / record_size_ * record_size_ + record_size_);
    for (std::uint64_t at = 0; at < size;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - at));
      if (in->Read(at, want, buffer.data()) != want || want % record_size_ != 0)
        throw Error(Error::Kind::kIo, path_ + ": a sort's scratch file was cut short");
      for (std::size_t i = 0; i < want; i += record_size_) {
        if (!visit(buffer.data() + i)) return;
      }
      at += want;
    }
  }

 private:
  static constexpr std::size_t kChunk = 256u << 10;
  void Flush() {
    if (!pending_.empty()) out_->Append(pending_.data(), pending_.size());
    pending_.clear();
  }
  Env& env_;
  std::string path_;
  std::size_t record_size_;
  std::unique_ptr<WritableFile> out_;
  std::vector<std::uint8_t> pending_;
};

void SecondaryIndexStream::Walk(const Visit& visit) const {
  if (merged_) {
    merged_->ForEach([&visit](const std::uint8_t* r) { return visit(r, false); });
    return;
  }
  if (sorted_) {
    auto pass = sorted_->Read();
    BinaryKeySorter::Entry e;
    while (pass->Next(e)) {
      if (!visit(e.payload, false)) return;
    }
    return;
  }
  // Records that stay go first where our order puts them with or before a new one.
  auto kept = kept_->Read();
  auto fresh = fresh_->Read();
  const std::uint8_t* o = kept->Next();
  const std::uint8_t* f = fresh->Next();
  while (o != nullptr || f != nullptr) {
    const bool take_old = f == nullptr || (o != nullptr && order_->Compare(o, f) <= 0);
    if (take_old) {
      if (!visit(o, true)) return;
      o = kept->Next();
    } else {
      if (!visit(f, false)) return;
      f = fresh->Next();
    }
  }
}

// The records sorted afresh, every neighbour in an order every driver agrees on, and for a
// unique index no value twice (as CheckUnique finds it). Where the sort merged runs, the
// records go on the way into one file in their order, so that the writer reads them without
// merging again.
void SecondaryIndexStream::CheckSorted() {
  if (sorted_->spilled()) {
    merged_ = std::make_unique<SortedRecords>(env_, NewScratchPath(SortScratch{&env_, table_}),
                                              static_cast<std::size_t>(layout_.record_size));
  }
  SortedRecords* merged = merged_.get();
  WalkChecking([merged](const std::uint8_t* r) {
    if (merged) merged->Add(r);
  });
  if (merged_) {
    merged_->Close();
    sorted_.reset();  // its scratch files go now
  }
}

// Sorted records one after another, checked as CheckSorted says.
class SecondaryIndexStream::Checker {
 public:
  explicit Checker(const SecondaryIndexStream& s)
      : s_(s), repeats_(s.definition_.unique ? &s.layout_ : nullptr) {}

  // `e` as the sort gives it: the record and the binary key it was sorted by.
  void Check(const BinaryKeySorter::Entry& e) {
    const std::uint8_t* r = e.payload;
    repeats_.Add(r, before_.empty() ? nullptr : before_.data());
    // Where text decides, keys that first differ in the weights of a published driver's text
    // settle the order.
    if (!before_.empty() && s_.order_->TextDecides(before_.data(), r) &&
        !s_.order_->KeysSettleOrder(before_key_.data(), before_key_.size(), e.key, e.key_size)) {
      const std::string ambiguity = s_.order_->Ambiguity(before_.data(), r, s_.layout_.fields);
      if (!ambiguity.empty())
        throw UnknownOrderError(s_.definition_, s_.table_, s_.db_.sort_order_name, ambiguity);
    }
    before_.assign(r, r + s_.layout_.record_size);
    before_key_.assign(e.key, e.key + e.key_size);
  }

  void End() const {
    if (!repeats_.first().empty())
      throw UniqueViolationError(s_.definition_, s_.table_, s_.describe_(repeats_.first().data()));
  }

 private:
  const SecondaryIndexStream& s_;
  RepeatedValues repeats_;
  std::vector<std::uint8_t> before_;
  std::vector<std::uint8_t> before_key_;
};

// The records sorted afresh, in order, to `each`, checked on the way (see CheckSorted). All on
// the caller's thread: merging on a thread of its own and handing the records over cost more
// than it saved, as each record's bytes then crossed between cores (measured: the index phase
// of a repair of a million records took 97 ms so, 68 ms on one thread).
void SecondaryIndexStream::WalkChecking(
    const std::function<void(const std::uint8_t*)>& each) const {
  Checker check(*this);
  auto pass = sorted_->Read();
  BinaryKeySorter::Entry e;
  while (pass->Next(e)) {
    check.Check(e);
    each(e.payload);
  }
  check.End();
}

// Neighbours from the previous index are in the true order already; every other pair must be in
// an order every driver agrees on. False when the previous index's order is not to be trusted.
bool SecondaryIndexStream::CheckOrder() const {
  const std::size_t size = static_cast<std::size_t>(layout_.record_size);
  std::vector<std::uint8_t> before(size);
  bool before_kept = false;
  bool first = true;
  bool trusted = true;
  Walk([&](const std::uint8_t* r, bool kept) {
    if (!first) {
      const std::string ambiguity = order_->Ambiguity(before.data(), r, layout_.fields);
      if (before_kept && kept) {
        // Where our order is certain, it must be the previous index's.
        if (ambiguity.empty() && order_->Compare(before.data(), r) > 0) {
          trusted = false;
          return false;
        }
      } else if (!ambiguity.empty()) {
        throw UnknownOrderError(definition_, table_, db_.sort_order_name, ambiguity);
      }
    }
    std::memcpy(before.data(), r, size);
    before_kept = kept;
    first = false;
    return true;
  });
  return trusted;
}

// Two records with the same value, as the index compares values, wherever they stand: the
// indexed fields (stored in capitals where the index ignores case) sorted by their bytes. The
// one reported is the first record in table order whose value came before, as a hash of the
// values seen would find it.
void SecondaryIndexStream::CheckUnique() {
  const SecondaryLayout::Part& last =
      layout_.parts[static_cast<std::size_t>(layout_.indexed_count - 1)];
  const std::size_t value = static_cast<std::size_t>(last.x_offset + last.size);
  auto by_value = NewSorter(value + 4, [value](const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, value) < 0;
  });
  std::vector<std::uint8_t> entry(value + 4);
  ReadTable([&](const std::uint8_t* x, std::uint32_t number) {
    std::memcpy(entry.data(), x, value);
    PutNumber(entry.data() + value, number);
    by_value->Add(entry.data());
  });
  by_value->Finish();
  auto pass = by_value->Read();
  std::vector<std::uint8_t> group(value);
  std::size_t in_group = 0;
  std::vector<std::uint8_t> worst;
  std::uint32_t worst_number = 0;
  while (const std::uint8_t* r = pass->Next()) {
    if (in_group > 0 && std::memcmp(group.data(), r, value) == 0) {
      // Equal values come in table order: the second is where a repeat is first seen.
      if (++in_group == 2 && (worst.empty() || GetNumber(r + value) < worst_number)) {
        worst.assign(r, r + value);
        worst_number = GetNumber(r + value);
      }
    } else {
      std::memcpy(group.data(), r, value);
      in_group = 1;
    }
  }
  if (!worst.empty()) throw UniqueViolationError(definition_, table_, describe_(worst.data()));
}

void SecondaryIndexStream::ForEach(const std::function<void(const std::uint8_t*)>& each) const {
  if (check_while_writing_) {
    WalkChecking(each);
    return;
  }
  Walk([&each](const std::uint8_t* r, bool) {
    each(r);
    return true;
  });
}

}  // namespace pdx
