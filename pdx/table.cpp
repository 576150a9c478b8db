#include "pdx/table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>

#include "pdx/error.h"
#include "pdx/format/blob_file.h"
#include "pdx/format/byte_order.h"
#include "pdx/format/field_codec.h"
#include "pdx/format/field_rules.h"
#include "pdx/format/header.h"
#include "pdx/format/record_codec.h"
#include "pdx/format/value.h"
#include "pdx/index/external_sort.h"
#include "pdx/index/key_order.h"
#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_files.h"
#include "pdx/index/secondary_in_place.h"
#include "pdx/index/secondary_indexes.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/journal/rollback_journal.h"
#include "pdx/staged_change.h"
#include "pdx/storage/block_reader.h"
#include "pdx/storage/db_writer.h"
#include "pdx/storage/in_place_rows.h"
#include "pdx/storage/read_ahead_file.h"
#include "pdx/storage/table_family.h"
#include "pdx/table_integrity.h"

namespace pdx {
namespace {

bool EqualNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

class RowsCursor : public Table::Cursor {
 public:
  explicit RowsCursor(std::vector<Row> rows) : rows_(std::move(rows)) {}
  bool Next(Row& row) override {
    if (i_ >= rows_.size()) return false;
    row = std::move(rows_[i_++]);
    return true;
  }

 private:
  std::vector<Row> rows_;
  std::size_t i_ = 0;
};

class FilterCursor : public Table::Cursor {
 public:
  FilterCursor(std::unique_ptr<Table::Cursor> inner, int field, Value value)
      : inner_(std::move(inner)), field_(field), value_(std::move(value)) {}
  bool Next(Row& row) override {
    while (inner_->Next(row))
      if (ValuesEqual(row[field_], value_)) return true;
    return false;
  }

 private:
  std::unique_ptr<Table::Cursor> inner_;
  int field_;
  Value value_;
};

// Copies a whole file into a writer, in pieces.
void CopyInto(RandomAccessFile& src, WritableFile& out) {
  std::vector<std::uint8_t> buf(1 << 16);
  std::uint64_t size = src.Size();
  for (std::uint64_t at = 0; at < size;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), size - at));
    std::size_t got = src.Read(at, n, buf.data());
    if (got == 0) break;
    out.Append(buf.data(), got);
    at += got;
  }
}

class TableImpl : public Table {
 public:
  TableImpl(Env& env, TableFamily fam, OpenMode mode)
      : env_(env), fam_(std::move(fam)), mode_(mode) {}
  TableImpl(const TableImpl&) = delete;
  TableImpl& operator=(const TableImpl&) = delete;
  ~TableImpl() override { *reading_ = Reading::kClosed; }

  void Load() {
    // What the cursors read is about to go: they end, and say why, rather than read freed state.
    *reading_ = Reading::kChanged;
    reading_ = std::make_shared<Reading>(Reading::kOpen);
    if (!lock_) lock_ = LockFamily(env_, fam_.db, mode_ == OpenMode::kExclusive);
    file_ = env_.OpenForRead(fam_.db);
    h_ = TableHeader::Read(*file_, fam_.db);
    if (h_.file_type != FileType::kKeyedDb && h_.file_type != FileType::kUnkeyedDb)
      throw Error(Error::Kind::kCorrupt, fam_.db + ": not a table (file type " +
                                             std::to_string(static_cast<int>(h_.file_type)) + ")");
    codec_ = std::make_unique<RecordCodec>(h_, fam_.db);
    info_ = TableInfo{};
    info_.path = fam_.db;
    info_.table_name = h_.table_name;
    info_.file_version = h_.file_version;
    info_.block_size = h_.BlockSize();
    info_.code_page = EffectiveCodePage(h_);
    info_.sort_order = h_.sort_order;
    info_.sort_order_name = h_.sort_order_name;
    info_.key_field_count = h_.file_type == FileType::kKeyedDb ? h_.key_fields : 0;
    info_.record_count = h_.num_records;
    info_.autoinc = h_.autoinc;
    info_.encrypted = h_.Encrypted();
    info_.fields = h_.fields;
    for (auto& f : info_.fields) f.name = NameToUtf8(info_.code_page, f.name);
    info_.field_ids = h_.field_ids;
  }

  const TableInfo& info() const override { return info_; }

  int FieldIndex(std::string_view name) const override {
    for (std::size_t i = 0; i < info_.fields.size(); ++i)
      if (EqualNoCase(info_.fields[i].name, name)) return static_cast<int>(i);
    return -1;
  }

  std::unique_ptr<Cursor> Scan() const override {
    RequireReadable();
    return std::make_unique<ScanCursor>(*this);
  }

  std::unique_ptr<Cursor> Find(int field, const Value& value) const override {
    RequireReadable();
    CheckField(field);
    if (field == 0 && Keyed() && h_.key_fields == 1) {
      std::string px = fam_.Companion(env_, "PX");
      if (!px.empty()) {
        try {
          return FindByIndex(px, value);
        } catch (const Error&) {
          // A damaged index does not hide records: fall back to reading the table.
        }
      }
    }
    return std::make_unique<FilterCursor>(Scan(), field, value);
  }

  std::vector<std::string> FindDamage() const override {
    if (h_.Encrypted()) return {};
    RequireReadable();  // its blocks cannot be read, nor changed
    std::vector<std::string> found = FindIncompleteness(env_, *file_, h_, fam_);
    for (auto& f : FindUnpairedIndexFiles(env_, fam_.db)) found.push_back(std::move(f));
    return found;
  }

  std::vector<IndexDef> Indexes() const override {
    std::vector<IndexDef> out;
    if (Keyed()) {
      IndexDef d;
      d.primary = true;
      d.unique = true;
      for (int i = 0; i < h_.key_fields; ++i) d.fields.push_back(h_.fields[i].name);
      out.push_back(std::move(d));
    }
    auto sec = ListSecondaryIndexes(env_, fam_.db);
    out.insert(out.end(), sec.begin(), sec.end());
    return out;
  }

  void AddField(const Field& field_in) override {
    // The table is checked as it is copied (CompletenessWalk) rather than read twice.
    RequireChangeable();
    Field field = NormalizeField(field_in, fam_.db);
    if (FieldIndex(field.name) >= 0)
      throw Error(Error::Kind::kInvalidArgument,
                  fam_.db + ": a field \"" + field.name + "\" exists already");
    if (h_.fields.size() >= 255)
      throw Error(Error::Kind::kInvalidArgument, fam_.db + ": a table has at most 255 fields");
    field.name = NameFromUtf8(info_.code_page, field.name, fam_.db + ", field name");
    TableHeader nh = NextHeader();
    nh.fields.push_back(field);
    if (nh.HasFieldNumbers()) {
      nh.field_ids.push_back(nh.hi_field_id);
      nh.hi_field_id += 1;
    }
    nh.record_size += FieldWidth(field);
    // The header's record count is checked against the chain by the walk below; a count the new
    // layout cannot hold is reported as damage when the table is damaged.
    const std::uint32_t records = h_.num_records;
    try {
      nh.block_kb = BlockSizeForRewrite(nh, records, fam_.db);
    } catch (const Error&) {
      RequireWhole();
      throw;
    }
    PendingSwitch change(env_, fam_.db);
    std::string db_temp = change.TempFor(fam_.db);
    // The secondary indexes learn where the records go as they are written.
    std::optional<RewriteFollowers> followers;
    {
      auto out = change.CreateTemp(db_temp, FilledDbWriter::FileSize(nh, records));
      // The new field is NULL: the old bytes, then zeros.
      FilledDbWriter writer(*out, nh, records, codec_->key_width());
      followers.emplace(env_, fam_.db, nh);
      writer.WatchBlocks([&followers](int block, const std::uint8_t* rows, int count) {
        followers->AddBlock(block, rows, count);
      });
      CompletenessWalk walk(env_, *file_, h_, fam_);
      Block b;
      std::uint32_t left = records;  // more in the chain is damage the walk reports
      while (walk.Next(b)) {
        const int n = static_cast<int>(std::min<std::uint32_t>(left, b.count));
        writer.Add(b.records.data(), n, h_.record_size);
        left -= static_cast<std::uint32_t>(n);
      }
      // A damaged table is refused here, before anything is switched in; the temporary file
      // goes with `change`.
      walk.Require();
      CheckSecondaryIndexes(env_, fam_.db);
      const std::vector<IndexEntry> entries = writer.Finish();
      // The indexes are written while the disk is still busy with the .DB: the files are
      // flushed together when the switch is made, and the first flush waits for all of it.
      followers->Finish();
      if (Keyed()) WritePrimaryIndex(change, nh, entries);
      out->Close();
      change.SyncAtCommit(db_temp);
    }
    Complete(change, db_temp, &*followers);
  }

  void Insert(const std::vector<std::pair<int, Value>>& values) override {
    RequireChangeable();
    Row row(h_.fields.size());
    for (const auto& [i, v] : values) {
      CheckField(i);
      row[i] = v;
    }
    TableHeader nh = NextHeader();
    for (std::size_t i = 0; i < h_.fields.size(); ++i) {
      if (h_.fields[i].type != FieldType::kAutoinc) continue;
      if (IsNull(row[i])) {
        row[i] = static_cast<std::int32_t>(++nh.autoinc);
      } else if (auto* n = std::get_if<std::int32_t>(&row[i]); n && *n > 0) {
        nh.autoinc = std::max(nh.autoinc, static_cast<std::uint32_t>(*n));
      }
    }
    bool checked = false;
    std::unique_ptr<SecondaryIndexesInPlace> indexes;
    const bool blobs = codec_->NeedsBlobFile(row);
    const std::string mb = blobs ? BlobFileTakingAppends() : std::string();
    // Files opened for the change in place are let go before a rewrite replaces them.
    if (InPlaceChange change(env_, fam_.db);
        (!blobs || !mb.empty()) && RowInPlaceAllowed(indexes) && (!blobs || Opened(change, mb))) {
      std::vector<std::uint8_t> record;
      if (blobs) {
        // The new blobs go after the end of the .MB, in the same change.
        const std::uint64_t size = env_.OpenForRead(mb)->Size();
        StagedAppender out(change, mb, size);
        BlobWriter writer(out, size);
        record = codec_->Encode(row, &writer);
        writer.Finish();
      } else {
        record = codec_->Encode(row, nullptr);
      }
      // Without an index nothing holds the record count to check the header's against.
      if (!Keyed()) {
        RequireWhole();
        checked = true;
      }
      const TableKeyOrder order(h_, fam_.db);
      int landed = 0;
      InPlaceResult r = PlanInPlace(
          [&] { return PlanInsertInPlace(InPlace(order), nh, record, change, &landed); });
      if (r == InPlaceResult::kDuplicate)
        throw Error(
            Error::Kind::kKeyViolation,
            fam_.db + ": key violation: a record with the key " + KeyText(row) + " exists already");
      if (r == InPlaceResult::kPlanned && indexes)
        r = indexes->PlanInsert(record, landed, nh, change);
      if (r == InPlaceResult::kPlanned) return CommitInPlace(change);
    }
    if (!checked) RequireWhole();
    return InsertByRewrite(row, nh);
  }

  void InsertByRewrite(const Row& row, const TableHeader& nh) {
    PendingSwitch change(env_, fam_.db);
    std::vector<std::uint8_t> rec;
    if (codec_->NeedsBlobFile(row)) {
      std::string mb = fam_.CompanionPath(env_, "MB");
      std::string mb_temp = change.TempFor(mb);
      auto out = env_.Create(mb_temp);
      std::uint64_t size = 0;
      if (env_.FileExists(mb)) {
        auto src = env_.OpenForRead(mb);
        size = src->Size();
        CopyInto(*src, *out);
      }
      BlobWriter blobs(*out, size);
      rec = codec_->Encode(row, &blobs);
      blobs.Finish();
      out->Sync();
      out->Close();
    } else {
      rec = codec_->Encode(row, nullptr);
    }

    BlockPlan plan;
    plan.file_blocks = h_.file_blocks;
    plan.free_list = FreeList();
    const int kw = codec_->key_width();
    const int rs = h_.record_size;
    int target = 0;
    const KeyOrder order(h_);
    std::vector<std::uint8_t> next_first;  // the first key after the target block
    {
      BlockReader reader(*file_, h_, fam_.db);
      Block b;
      while (reader.Next(b)) {
        plan.chain.push_back(b.number);
        if (!Keyed() || b.count == 0) continue;
        if (target == 0 || order.Compare(b.Record(0, rs), rec.data()) <= 0) {
          target = b.number;
          next_first.clear();
        } else if (next_first.empty()) {
          next_first.assign(b.Record(0, rs), b.Record(0, rs) + kw);
        }
      }
    }
    if (!Keyed() && !plan.chain.empty()) target = plan.chain.back();
    auto new_block = [&plan]() {
      if (!plan.free_list.empty()) {
        int b = plan.free_list.front();
        plan.free_list.erase(plan.free_list.begin());
        return b;
      }
      return ++plan.file_blocks;
    };
    std::map<int, std::vector<std::uint8_t>> content;
    if (target == 0) {
      int b = new_block();
      plan.chain.assign(1, b);
      content[b] = rec;
    } else {
      Block b = ReadBlock(*file_, h_, target, fam_.db);
      int pos = b.count;
      if (Keyed()) {
        pos = 0;
        while (pos < b.count && order.Compare(b.Record(pos, rs), rec.data()) < 0) ++pos;
        if (pos < b.count && order.Compare(b.Record(pos, rs), rec.data()) == 0)
          throw Error(Error::Kind::kKeyViolation, fam_.db +
                                                      ": key violation: a record with the key " +
                                                      KeyText(row) + " exists already");
        const std::uint8_t* next = pos < b.count ? b.Record(pos, rs) : nullptr;
        if (next == nullptr && !next_first.empty()) next = next_first.data();
        order.RefuseUnknownOrder(pos > 0 ? b.Record(pos - 1, rs) : nullptr, rec.data(), fam_.db);
        order.RefuseUnknownOrder(rec.data(), next, fam_.db);
      }
      std::vector<std::uint8_t> all = b.records;
      all.insert(all.begin() + static_cast<std::ptrdiff_t>(pos) * rs, rec.begin(), rec.end());
      auto at = std::find(plan.chain.begin(), plan.chain.end(), target);
      if (b.count < h_.RecordsPerBlock()) {
        content[target] = std::move(all);
      } else if (!Keyed() || (target == plan.chain.back() && pos == b.count)) {
        int nb = new_block();
        plan.chain.insert(at + 1, nb);
        content[nb] = rec;
      } else {
        // A full block splits in half; the upper half goes to a new block after it.
        int total = b.count + 1;
        int keep = (total + 1) / 2;
        int nb = new_block();
        plan.chain.insert(at + 1, nb);
        content[target].assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(keep) * rs);
        content[nb].assign(all.begin() + static_cast<std::ptrdiff_t>(keep) * rs, all.end());
      }
    }
    plan.content = [&content](int block, std::vector<std::uint8_t>& out) {
      auto it = content.find(block);
      if (it == content.end()) return false;
      out = it->second;
      return true;
    };
    if (!codec_->NeedsBlobFile(row) && InPlaceAllowed() && WritePlannedInPlace(nh, plan)) return;
    WritePlanned(change, nh, plan);
  }

  std::size_t DeleteWhere(int field, const Value& value) override {
    RequireChangeable();
    CheckField(field);
    std::unique_ptr<SecondaryIndexesInPlace> indexes;
    if (field == 0 && Keyed() && h_.key_fields == 1 && RowInPlaceAllowed(indexes)) {
      std::vector<std::uint8_t> key(static_cast<std::size_t>(codec_->key_width()));
      if (OneEncoding(h_.fields[0].type, value) && !IsNull(value) &&
          TryEncodeField(h_.fields[0], value, key.data(), codec_->text())) {
        InPlaceChange change(env_, fam_.db);
        const TableKeyOrder order(h_, fam_.db);
        const TableHeader nh = NextHeader();
        std::vector<std::uint8_t> deleted;
        auto matches = [&](const std::uint8_t* r) {
          if (!ValuesEqual(codec_->DecodeOne(r, 0, nullptr), value)) return false;
          deleted.assign(r, r + h_.record_size);
          return true;
        };
        InPlaceResult r = PlanInPlace(
            [&] { return PlanDeleteInPlace(InPlace(order), nh, key, matches, change); });
        if (r == InPlaceResult::kNotFound) return 0;
        if (r == InPlaceResult::kPlanned && indexes) r = indexes->PlanDelete(deleted, nh, change);
        if (r == InPlaceResult::kPlanned) {
          CommitInPlace(change);
          return 1;
        }
      }
    }
    // The walk that checks the table whole also finds the records to delete: the table is read
    // once, and then only the blocks that change.
    auto blobs = OpenBlobs();
    const int rs = h_.record_size;
    const int kw = Keyed() ? codec_->key_width() : 0;
    auto keep = [&](const std::uint8_t* r) {
      return !ValuesEqual(codec_->DecodeOne(r, field, blobs.get()), value);
    };
    struct Counted {
      int block;
      int left;
      bool changed;
    };
    std::vector<Counted> blocks;
    std::map<int, KnownBlock> known;
    std::size_t deleted = 0;
    {
      CompletenessWalk walk(env_, *file_, h_, fam_);
      Block b;
      try {
        while (walk.Next(b)) {
          int left = 0;
          for (int i = 0; i < b.count; ++i) left += keep(b.Record(i, rs)) ? 1 : 0;
          deleted += static_cast<std::size_t>(b.count - left);
          blocks.push_back({b.number, left, left != b.count});
          KnownBlock& k = known[b.number];
          k.next = b.next;
          k.prev = b.prev;
          k.count = b.count;
          if (b.count > 0) k.first_key.assign(b.records.begin(), b.records.begin() + kw);
        }
      } catch (const Error&) {
        // Damage the walk finds further on is what refuses the change.
        while (walk.Next(b)) {
        }
        walk.Require();
        throw;
      }
      walk.Require();
    }
    CheckSecondaryIndexes(env_, fam_.db);
    if (deleted == 0) return 0;
    TableHeader nh = NextHeader();
    PendingSwitch change(env_, fam_.db);
    BlockPlan plan;
    std::vector<int> old_free = FreeList();
    std::vector<int> freed;
    std::map<int, int> source;  // block -> block whose surviving records it takes
    for (const auto& c : blocks) {
      if (c.left > 0) {
        plan.chain.push_back(c.block);
        if (c.changed) source[c.block] = c.block;
      } else {
        freed.push_back(c.block);
      }
    }
    if (plan.chain.empty()) {
      plan.file_blocks = 0;  // an emptied table is written as a new empty one
    } else {
      plan.file_blocks = h_.file_blocks;
      auto one = std::find(freed.begin(), freed.end(), 1);
      if (one != freed.end()) {
        // Block 1 is never free: it takes over the records of the next surviving block.
        std::size_t idx = 0;
        for (const auto& c : blocks) {
          if (c.block == 1) break;
          if (c.left > 0) ++idx;
        }
        if (idx >= plan.chain.size()) idx = plan.chain.size() - 1;
        int moved = plan.chain[idx];
        plan.chain[idx] = 1;
        source[1] = moved;
        source.erase(moved);
        *one = moved;
      }
      plan.free_list = freed;
      plan.free_list.insert(plan.free_list.end(), old_free.begin(), old_free.end());
    }
    plan.content = [&](int block, std::vector<std::uint8_t>& out) {
      auto it = source.find(block);
      if (it == source.end()) return false;
      Block b = ReadBlock(*file_, h_, it->second, fam_.db);
      out.clear();
      for (int i = 0; i < b.count; ++i) {
        const std::uint8_t* r = b.Record(i, rs);
        if (keep(r)) out.insert(out.end(), r, r + rs);
      }
      return true;
    };
    if (!plan.chain.empty() && InPlaceAllowed() && WritePlannedInPlace(nh, plan, &known))
      return deleted;
    WritePlanned(change, nh, plan);
    return deleted;
  }

  void CreatePrimaryIndex(int key_field_count, const std::string&) override {
    RequireWritable();
    if (key_field_count < 1 || key_field_count > static_cast<int>(h_.fields.size()))
      throw Error(
          Error::Kind::kInvalidArgument,
          fam_.db + ": a key of " + std::to_string(key_field_count) + " fields is not possible");
    for (int i = 0; i < key_field_count; ++i)
      if (IsBlobType(h_.fields[i].type))
        throw Error(Error::Kind::kInvalidArgument,
                    codec_->Where(i) + ": a blob field cannot be part of a key");
    if (Keyed() && h_.key_fields == key_field_count) return;
    TableHeader nh = NextHeader();
    nh.file_type = FileType::kKeyedDb;
    nh.key_fields = key_field_count;
    RecordCodec nc(nh, fam_.db);
    const int kw = nc.key_width();
    const int rs = h_.record_size;
    // Sorted in bounded memory (runs in scratch files beside the table for a big table); equal
    // keys keep their table order, so the first repeat found is the one a sort in memory finds.
    const KeyOrder order(nh);
    auto records = std::make_unique<ExternalSorter>(
        SortScratch{&env_, fam_.db}, static_cast<std::size_t>(rs),
        [&order](const std::uint8_t* a, const std::uint8_t* b) { return order.Compare(a, b) < 0; });
    {
      ReadAheadFile ahead(*file_);
      BlockReader reader(ahead, h_, fam_.db);
      Block b;
      while (reader.Next(b))
        for (int i = 0; i < b.count; ++i) records->Add(b.Record(i, rs));
    }
    records->Finish();
    {
      std::vector<std::uint8_t> before(static_cast<std::size_t>(rs));
      bool first = true;
      auto pass = records->Read();
      while (const std::uint8_t* r = pass->Next()) {
        if (!first) {
          order.RefuseUnknownOrder(before.data(), r, fam_.db);
          if (order.Compare(before.data(), r) == 0) {
            Row row;
            nc.Decode(r, row, nullptr);
            throw Error(Error::Kind::kKeyViolation, fam_.db + ": key violation: the key " +
                                                        KeyText(row, key_field_count) +
                                                        " occurs more than once");
          }
        }
        std::memcpy(before.data(), r, before.size());
        first = false;
      }
    }
    PendingSwitch change(env_, fam_.db);
    std::string db_temp = change.TempFor(fam_.db);
    std::vector<IndexEntry> entries;
    {
      auto out = env_.Create(db_temp);
      FilledDbWriter writer(*out, nh, static_cast<std::uint32_t>(records->size()), kw);
      auto pass = records->Read();
      while (const std::uint8_t* r = pass->Next()) writer.Add(r);
      entries = writer.Finish();
      out->Sync();
      out->Close();
    }
    records.reset();  // its memory and scratch files, before the secondary indexes are rebuilt
    WritePrimaryIndex(change, nh, entries);
    Complete(change, db_temp);
  }

  void CreateSecondaryIndex(const SecondaryIndexSpec& spec) override {
    RequireWritable();
    PendingSwitch change(env_, fam_.db);
    pdx::CreateSecondaryIndex(env_, fam_.db, spec, change);
    Complete(change, {});
  }

  void DropIndex(std::string_view name) override {
    // Before the name is looked up: an index whose file is missing is not listed, and its drop
    // must meet the damage rather than an unknown name.
    RequireWritable();
    for (const auto& d : ListSecondaryIndexes(env_, fam_.db)) {
      if (EqualNoCase(d.name, name)) {
        PendingSwitch change(env_, fam_.db);
        DropSecondaryIndex(env_, fam_.db, name, change);
        Complete(change, {});
        return;
      }
    }
    if (!Keyed() || !(name.empty() || EqualNoCase(name, fam_.stem)))
      throw Error(Error::Kind::kNotFound,
                  fam_.db + ": no index named \"" + std::string(name) + "\"");
    TableHeader nh = NextHeader();
    nh.file_type = FileType::kUnkeyedDb;
    nh.key_fields = 0;
    PendingSwitch change(env_, fam_.db);
    BlockPlan plan;
    plan.file_blocks = h_.file_blocks;
    plan.free_list = FreeList();
    {
      BlockReader reader(*file_, h_, fam_.db);
      Block b;
      while (reader.Next(b)) plan.chain.push_back(b.number);
    }
    std::string px = fam_.Companion(env_, "PX");
    if (!px.empty()) change.Remove(px);
    WritePlanned(change, nh, plan);
  }

  void Apply(StagedChange& staged) override {
    RequireWritable();
    if (staged.Empty()) return;
    PendingSwitch change(env_, fam_.db);
    staged.WriteInto(change);
    Complete(change, {});
  }

 private:
  // Whether the state a cursor reads is still there; the cursor shares it, and looks at it once
  // a row, without locking.
  enum class Reading { kOpen, kChanged, kClosed };

  class ScanCursor : public Cursor {
   public:
    explicit ScanCursor(const TableImpl& t)
        : t_(t),
          reading_(t.reading_),
          db_(t.fam_.db),
          reader_(*t.file_, t.h_, t.fam_.db),
          blobs_(t.OpenBlobs()) {}
    bool Next(Row& row) override {
      if (*reading_ != Reading::kOpen)
        throw Error(Error::Kind::kInvalidArgument,
                    db_ + (*reading_ == Reading::kClosed
                               ? ": the table was closed while its records were being read; keep "
                                 "the table open until the scan is done"
                               : ": the table changed while its records were being read; scan it "
                                 "again"));
      while (i_ >= block_.count) {
        if (!reader_.Next(block_)) return false;
        i_ = 0;
      }
      t_.codec_->Decode(block_.Record(i_++, t_.h_.record_size), row, blobs_.get());
      return true;
    }

   private:
    const TableImpl& t_;  // valid while *reading_ is kOpen
    std::shared_ptr<const Reading> reading_;
    std::string db_;
    BlockReader reader_;
    std::unique_ptr<BlobReader> blobs_;
    Block block_;
    int i_ = 0;
  };

  bool Keyed() const { return h_.file_type == FileType::kKeyedDb && h_.key_fields > 0; }

  void CheckField(int field) const {
    if (field < 0 || field >= static_cast<int>(h_.fields.size()))
      throw Error(Error::Kind::kInvalidArgument,
                  fam_.db + ": no field number " + std::to_string(field));
  }

  void RequireReadable() const {
    if (!file_)
      throw Error(Error::Kind::kIo, fam_.db +
                                        ": the table is no longer open (a change to it failed); "
                                        "open it again");
    if (h_.Encrypted())
      throw Error(Error::Kind::kEncrypted, fam_.db +
                                               ": the table is encrypted (password protected); "
                                               "this engine cannot read its records");
  }

  void RequireWritable() {
    RequireChangeable();
    RequireWhole();
  }

  void RequireChangeable() {
    if (!file_) throw Error(Error::Kind::kIo, fam_.db + ": the table is no longer open");
    if (h_.Encrypted())
      throw Error(Error::Kind::kEncrypted, fam_.db +
                                               ": the table is encrypted (password protected); "
                                               "this engine never changes it");
    if (mode_ != OpenMode::kExclusive)
      throw Error(Error::Kind::kInvalidArgument, fam_.db + ": changes need an exclusive open");
    RequireWritableFiles();
    RequirePairedIndexFiles(env_, fam_.db);
  }

  // A change may replace any file of the family, and a replacement would drop a read-only mark
  // the owner set: such a table is refused before anything is written.
  void RequireWritableFiles() {
    const std::string how =
        ", so the table is not changed; make the table's files and their folder writable for "
        "this user (or copy the database to a folder you may write in), then start again";
    const std::string dir = fam_.dir.empty() ? "." : fam_.dir;
    if (env_.ReadOnly(dir))
      throw Error(Error::Kind::kReadOnly,
                  fam_.db + ": the folder " + dir + " may not be written" + how);
    const std::string prefix = Lower(fam_.stem) + ".";
    for (const auto& name : env_.ListDirectory(dir)) {
      const std::string l = Lower(name);
      if (l.rfind(prefix, 0) != 0 || l.find('.', prefix.size()) != std::string::npos) continue;
      const std::string path = JoinPath(fam_.dir, name);
      if (env_.FileExists(path) && env_.ReadOnly(path))
        throw Error(Error::Kind::kReadOnly, fam_.db + ": the file " + name + " is read-only" + how);
    }
  }

  // A rewrite keeps only the records it reaches: it must reach them all.
  void RequireWhole() {
    RequireComplete(env_, *file_, h_, fam_);
    CheckSecondaryIndexes(env_, fam_.db);
  }

  // The .MB when new blobs can be appended to it in place: there, and starting with a header
  // block. Empty otherwise (the rewrite creates or replaces it).
  std::string BlobFileTakingAppends() const {
    std::string mb = fam_.Companion(env_, "MB");
    if (mb.empty()) return mb;
    try {
      auto f = env_.OpenForRead(mb);
      std::uint8_t type = 0xFF;
      if (f->Size() >= 4096 && f->Read(0, 1, &type) == 1 && type == 0) return mb;
    } catch (const Error&) {
    }
    return {};
  }

  // False, with nothing opened, when `path` cannot be opened for writing in place.
  static bool Opened(InPlaceChange& change, const std::string& path) {
    try {
      change.Open(path);
      return true;
    } catch (const Error&) {
      return false;
    }
  }

  // A change planned as a rewrite is made in place only where no secondary index must follow.
  bool InPlaceAllowed() const { return FindSecondaryFiles(env_, fam_.db).empty(); }

  // A single-record change is made in place where every secondary index can follow it there;
  // `indexes` receives them (null: there are none).
  bool RowInPlaceAllowed(std::unique_ptr<SecondaryIndexesInPlace>& indexes) const {
    if (FindSecondaryFiles(env_, fam_.db).empty()) return true;
    indexes = SecondaryIndexesInPlace::Open(env_, fam_.db, h_);
    return indexes != nullptr;
  }

  // Key values that more than one stored key could equal (0.0 and -0.0; BCD digits past what
  // a double holds) are found by reading every record.
  static bool OneEncoding(FieldType type, const Value& value) {
    if (type == FieldType::kBcd) return false;
    if (type == FieldType::kNumber || type == FieldType::kMoney || type == FieldType::kTimestamp)
      return !ValuesEqual(value, Value(0.0));
    return true;
  }

  InPlaceFile InPlace(const InPlaceOrder& order) const {
    return InPlaceFile{env_,
                       fam_.db,
                       Keyed() ? fam_.Companion(env_, "PX") : std::string(),
                       *file_,
                       h_,
                       Keyed() ? codec_->key_width() : 0,
                       &order,
                       FileType::kPrimaryIndex,
                       [this](const TableHeader& db, const TableHeader& old_px) {
                         return PrimaryIndexTemplate(db, fam_.stem + ".PX", &old_px);
                       }};
  }

  // Plans a change in place; what the change touches and finds damaged refuses it. A file that
  // cannot be opened for writing sends it to the rewrite, which may still manage.
  InPlaceResult PlanInPlace(const std::function<InPlaceResult()>& plan) {
    try {
      return plan();
    } catch (const Error& e) {
      if (e.kind() != Error::Kind::kCorrupt) return InPlaceResult::kNotInPlace;
      const std::string own = fam_.db + ": ";
      std::string what = e.what();
      if (what.rfind(own, 0) == 0) what = what.substr(own.size());
      throw Error(Error::Kind::kCorrupt,
                  fam_.db + ": the table is damaged (corrupt), so it is not changed: " + what +
                      RepairAdvice(fam_.db));
    }
  }

  void CommitInPlace(InPlaceChange& change) {
    try {
      change.Commit();
    } catch (...) {
      try {
        // What the change could not put back itself is rolled back under our own lock.
        RollBackFamily(env_, fam_.db);
      } catch (const Error&) {
        // The first error is the one to report.
      }
      codec_.reset();
      file_.reset();
      if (RollbackLeftOver(env_, fam_.db)) {
        lock_.reset();  // the next open rolls it back
      } else {
        try {
          Load();
        } catch (const Error&) {
        }
      }
      throw;
    }
    Load();
  }

  std::unique_ptr<BlobReader> OpenBlobs() const {
    bool any = std::any_of(h_.fields.begin(), h_.fields.end(),
                           [](const Field& f) { return IsBlobType(f.type); });
    if (!any) return nullptr;
    // Reading goes on past blob values it cannot read; a change never decodes through this.
    std::string mb = fam_.Companion(env_, "MB");
    return std::make_unique<BlobReader>(mb.empty() ? nullptr : env_.OpenForRead(mb),
                                        mb.empty() ? fam_.stem + ".MB" : mb, true);
  }

  std::string KeyText(const Row& row, int n = -1) const {
    if (n < 0) n = h_.key_fields;
    std::string s = "(";
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + ValueToText(row[i]);
    return s + ")";
  }

  std::vector<int> FreeList() const {
    std::vector<int> out;
    for (int b = h_.first_free; b != 0;) {
      if (b > h_.file_blocks || static_cast<int>(out.size()) >= h_.file_blocks)
        throw Error(Error::Kind::kCorrupt, fam_.db + ": the free-block list is damaged");
      out.push_back(b);
      std::uint8_t head[2];
      if (file_->Read(h_.BlockOffset(b), 2, head) != 2) break;
      b = GetLe16(head);
    }
    return out;
  }

  TableHeader NextHeader() const {
    TableHeader nh = h_;
    nh.change_count = static_cast<std::uint8_t>(h_.change_count + 1);
    if (nh.HasExtraHeader() && nh.raw.size() >= 0x64)
      PutLe32(nh.raw.data() + 0x60, static_cast<std::uint32_t>(std::time(nullptr)));
    return nh;
  }

  std::unique_ptr<Cursor> FindByIndex(const std::string& px_path, const Value& value) const {
    std::vector<std::uint8_t> key(codec_->key_width());
    if (!TryEncodeField(h_.fields[0], value, key.data(), codec_->text()) || IsNull(value))
      return std::make_unique<RowsCursor>(std::vector<Row>{});
    auto px = env_.OpenForRead(px_path);
    TableHeader ph = TableHeader::Read(*px, px_path);
    if (ph.file_type != FileType::kPrimaryIndex || ph.record_size != codec_->key_width() + 6)
      throw Error(Error::Kind::kCorrupt, px_path + ": not the primary index of this table");
    int block = FindIndexBlock(*px, ph, key, px_path, KeyOrder(h_));
    std::vector<Row> rows;
    if (block != 0) {
      Block b = ReadBlock(*file_, h_, block, fam_.db);
      auto blobs = OpenBlobs();
      for (int i = 0; i < b.count; ++i) {
        const std::uint8_t* r = b.Record(i, h_.record_size);
        if (std::memcmp(r, key.data(), key.size()) != 0) continue;
        Row row;
        codec_->Decode(r, row, blobs.get());
        if (ValuesEqual(row[0], value)) rows.push_back(std::move(row));
      }
    }
    return std::make_unique<RowsCursor>(std::move(rows));
  }

  void WritePrimaryIndex(PendingSwitch& change, const TableHeader& db,
                         const std::vector<IndexEntry>& entries) {
    std::string px = fam_.CompanionPath(env_, "PX");
    TableHeader tmpl = PrimaryIndexTemplate(db, fam_.stem + ".PX", nullptr);
    if (env_.FileExists(px)) {
      try {
        auto f = env_.OpenForRead(px);
        TableHeader old = TableHeader::Read(*f, px);
        tmpl = PrimaryIndexTemplate(db, fam_.stem + ".PX", &old);
      } catch (const Error&) {
        // A damaged index is replaced by a new one.
      }
    }
    const std::string temp = change.TempFor(px);
    auto out = env_.Create(temp);
    WriteIndexFile(*out, tmpl, entries);
    out->Close();
    change.SyncAtCommit(temp);
  }

  void WritePlanned(PendingSwitch& change, const TableHeader& nh, const BlockPlan& plan) {
    std::string db_temp = change.TempFor(fam_.db);
    std::vector<IndexEntry> entries;
    {
      auto out = env_.Create(db_temp);
      TableHeader written = nh;
      entries = WritePlannedDb(*file_, h_, written, plan, RecordCodec(nh, fam_.db).key_width(),
                               *out, fam_.db);
      out->Sync();
      out->Close();
    }
    if (nh.file_type == FileType::kKeyedDb && nh.key_fields > 0)
      WritePrimaryIndex(change, nh, entries);
    Complete(change, db_temp);
  }

  // The rewrite of `plan` made in place: only the blocks whose bytes change are written, under
  // the rollback journal. False, with nothing written, when the files cannot be opened for
  // writing or too much changes for the journal to hold. With the chain as a walk found it
  // (`known`), only the blocks that may change are read.
  bool WritePlannedInPlace(const TableHeader& nh, const BlockPlan& plan,
                           const std::map<int, KnownBlock>* known = nullptr) {
    constexpr std::size_t kLimit = 4u << 20;
    InPlaceChange change(env_, fam_.db);
    std::unique_ptr<RandomAccessFile> px_file;
    std::string px;
    TableHeader old_px;
    try {
      change.Open(fam_.db);
      if (Keyed()) {
        px = fam_.Companion(env_, "PX");
        if (px.empty()) return false;
        px_file = env_.OpenForRead(px);
        old_px = TableHeader::Read(*px_file, px);
        change.Open(px);
      }
    } catch (const Error&) {
      return false;  // the rewrite replaces what cannot be opened or read
    }
    const int key_width = RecordCodec(nh, fam_.db).key_width();
    std::optional<std::vector<IndexEntry>> entries;
    if (known != nullptr) {
      bool full = false;
      entries = WritePlannedChanges(
          *file_, h_, nh, plan, *known, key_width, kLimit, full,
          [&](std::uint64_t at, std::vector<std::uint8_t> bytes) {
            change.Write(fam_.db, at, std::move(bytes));
          },
          fam_.db);
      if (full) return false;
    }
    if (!entries) {
      DiffingWriter db_out(*file_, change, fam_.db, kLimit);
      entries = WritePlannedDb(*file_, h_, nh, plan, key_width, db_out, fam_.db);
      db_out.Close();
      if (db_out.full()) return false;
    }
    if (Keyed()) {
      DiffingWriter px_out(*px_file, change, px, kLimit);
      WriteIndexFile(px_out, PrimaryIndexTemplate(nh, fam_.stem + ".PX", &old_px), *entries);
      px_out.Close();
      if (px_out.full()) return false;
    }
    CommitInPlace(change);
    return true;
  }

  // Switches the prepared files in, holding the lock throughout. Handles are let go first:
  // some platforms cannot replace a file that is open.
  void Complete(PendingSwitch& change, const std::string& db_temp,
                RewriteFollowers* followers = nullptr) {
    if (!db_temp.empty()) RebuildSecondaryIndexes(env_, fam_.db, db_temp, change, followers);
    codec_.reset();
    file_.reset();
    try {
      change.Commit(lock_);
    } catch (const Error& e) {
      if (!change.committed()) {
        Reload();
        throw;
      }
      // Decided: the change is made, or finished by the next open. Try that open now, under
      // our own lock; done, the change is reported as made.
      try {
        lock_.reset();
        Load();
      } catch (const Error& again) {
        throw Error(again.kind(), fam_.db + ": the change is decided but could not be finished (" +
                                      e.what() + "; then " + again.what() +
                                      "); the next open of the table finishes it");
      }
      if (SwitchLeftOver(env_, fam_.db))
        throw Error(e.kind(), fam_.db + ": the change is decided but could not be finished (" +
                                  e.what() + "); the next open of the table finishes it");
      return;
    }
    Load();
  }

  // After a change that failed before it was decided: the table as it was, or the object marks
  // itself closed (every later call then says so) when even that cannot be read.
  void Reload() {
    try {
      Load();
    } catch (const Error&) {
      codec_.reset();
      file_.reset();
    }
  }

  Env& env_;
  TableFamily fam_;
  OpenMode mode_;
  std::unique_ptr<FileLock> lock_;
  std::unique_ptr<RandomAccessFile> file_;
  TableHeader h_;
  std::unique_ptr<RecordCodec> codec_;
  TableInfo info_;
  std::shared_ptr<Reading> reading_ = std::make_shared<Reading>(Reading::kOpen);
};

}  // namespace

std::unique_ptr<Table> Table::Open(Env& env, const std::string& path, OpenMode mode) {
  auto t = std::make_unique<TableImpl>(env, TableFamily::Find(env, path), mode);
  t->Load();
  return t;
}

}  // namespace pdx
