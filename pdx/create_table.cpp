/*
 * Builds the files of a table from a spec and its rows under temporary names and has a
 * PendingSwitch put them in place together, so a failure before the commit leaves no half table.
 * Impl carries the work: its constructor checks the path and derives header, codec and key order
 * from the spec, Start or StartSummed opens the .DB for an announced row count, the rows follow,
 * and WriteFiles ends with the index. TableCreator takes rows one at a time in key order,
 * NewTableFiles does so inside a caller's switch, and CreateTable numbers and sorts rows given
 * together.
 */
#include "pdx/create_table.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <ctime>

#include "pdx/error.h"
#include "pdx/format/blob_file.h"
#include "pdx/format/byte_order.h"
#include "pdx/format/field_codec.h"
#include "pdx/format/field_rules.h"
#include "pdx/format/header.h"
#include "pdx/format/record_codec.h"
#include "pdx/format/value.h"
#include "pdx/index/key_order.h"
#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_files.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/storage/db_writer.h"
#include "pdx/table.h"

namespace pdx {
namespace {

// The header of a new table, laid out as the original engine lays out a table it creates.
TableHeader NewTableHeader(const std::string& path, const std::string& stem, const TableSpec& spec,
                           std::vector<Field> fields) {
  auto bad = [&](const std::string& what) {
    return Error(Error::Kind::kInvalidArgument, path + ": " + what);
  };
  if (spec.file_version < 5 || spec.file_version > 12)
    throw bad("new tables can be of file version 5 to 12 (level 4 to 7), not " +
              std::to_string(spec.file_version));
  int sort = SortOrderByte(spec.sort_order_name);
  if (sort < 0) throw bad("unknown sort order \"" + spec.sort_order_name + "\"");
  const int bs = spec.block_size;
  if (bs != 1024 && bs != 2048 && bs != 3072 && bs != 4096 && bs != 16384 && bs != 32768)
    throw bad("block size " + std::to_string(bs) + " is not one the engine uses");
  if (fields.empty() || fields.size() > 255) throw bad("a table has 1 to 255 fields");
  if (spec.key_field_count < 0 || spec.key_field_count > static_cast<int>(fields.size()))
    throw bad("the key cannot have " + std::to_string(spec.key_field_count) + " fields");
  // The count was checked against the number of fields above, so the index stays in range. The key
  // is made of the leading fields.
  for (int i = 0; i < spec.key_field_count; ++i)
    if (IsBlobType(fields[i].type))
      throw bad("the blob field \"" + fields[i].name + "\" cannot be part of a key");
  if (spec.code_page <= 0 || spec.code_page > 0xFFFF)
    throw bad("code page " + std::to_string(spec.code_page) + " is not valid");

  TableHeader h;
  h.raw.assign(0x78, 0);
  std::uint8_t* r = h.raw.data();
  r[0x12] = 0x03;
  r[0x3E] = 0x1F;
  r[0x3F] = 0x0F;
  r[0x56] = 0x20;
  // Both version words are 0x100 plus the file version: version 12 gives 0x10C, stored as the
  // bytes 0C 01.
  PutLe16(r + 0x58, 0x100u + static_cast<std::uint32_t>(spec.file_version));
  PutLe16(r + 0x5A, 0x100u + static_cast<std::uint32_t>(spec.file_version));
  auto now = static_cast<std::uint32_t>(std::time(nullptr));
  PutLe32(r + 0x60, now);
  r[0x6C] = 0x01;
  r[0x6D] = 0x01;
  r[0x70] = 0x01;
  h.header_size = 0x800;
  h.file_type = spec.key_field_count > 0 ? FileType::kKeyedDb : FileType::kUnkeyedDb;
  // Exact for each size allowed above, as they are all multiples of 1024: 32768 gives 32.
  h.block_kb = bs / 1024;
  h.key_fields = spec.key_field_count;
  h.encryption1 = 0xFF00FF00u;
  h.sort_order = sort;
  h.change_count = 1;
  // Nothing else refers to a new family's byte yet; any value is right, so vary it.
  h.family = static_cast<std::uint8_t>((now * 2654435761u) >> 24 | 1);
  h.file_version = spec.file_version;
  h.code_page = spec.code_page;
  h.sort_order_name = spec.sort_order_name;
  h.table_name = stem + ".DB";
  h.fields = std::move(fields);
  // Names arrive as UTF-8 and are held in the header in the table's code page; the duplicate check
  // in Prepare has already run on the UTF-8 form.
  for (auto& f : h.fields) f.name = NameFromUtf8(spec.code_page, f.name, path + ", field name");
  // Ids count from 1 and hi_field_id is one past the last: three fields get 1, 2 and 3, and
  // hi_field_id is 4.
  for (std::size_t i = 0; i < h.fields.size(); ++i) h.field_ids.push_back(static_cast<int>(i) + 1);
  h.hi_field_id = static_cast<int>(h.fields.size()) + 1;
  int width = 0;
  for (const auto& f : h.fields) width += FieldWidth(f);
  h.record_size = width;
  // A record must fit a block with 6 bytes left over: with blocks of 1024 bytes a width of 1018
  // passes and 1019 is refused.
  if (width > bs - 6)
    throw bad("records of " + std::to_string(width) + " bytes do not fit blocks of " +
              std::to_string(bs));
  if (spec.key_field_count > 0) {
    int kw = 0;
    for (int i = 0; i < spec.key_field_count; ++i) kw += FieldWidth(h.fields[i]);
    if (kw > 255) throw bad("the key is wider than 255 bytes");
  }
  return h;
}

// Compares ignoring letter case. The sizes come first because std::equal reads as many characters
// from b as a has, and the casts keep negative char values away from std::tolower, which is
// undefined for them.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// What creating a table takes from start to end: the new files under temporary names, written
// front to back, then switched in together: by a switch of its own, or by `outer`'s, whose
// caller replaces a table with them.
struct TableCreator::Impl {
  // With `outer` the table may exist, so only its name and directory are checked; with a switch of
  // its own, an existing table or a leftover journal is refused too. Prepare comes last because it
  // may create the .MB's temporary file.
  Impl(Env& e, const std::string& p, const TableSpec& spec, PendingSwitch* outer = nullptr)
      : env(e),
        path(p),
        own(outer ? nullptr : std::make_unique<PendingSwitch>(e, p)),
        change(outer ? *outer : *own) {
    dir = DirName(path);
    std::string name = BaseName(path);
    auto dot = name.rfind('.');
    std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    std::string lower_ext = ext;
    for (auto& c : lower_ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A name without a dot has an empty extension and is refused here, so `dot` is a real position
    // when the stem is cut below.
    if (lower_ext != "db")
      throw Error(Error::Kind::kInvalidArgument, path + ": a table's file name ends in .DB");
    stem = name.substr(0, dot);
    if (stem.empty()) throw Error(Error::Kind::kInvalidArgument, path + ": the table needs a name");
    if (!env.DirectoryExists(dir)) throw Error(Error::Kind::kNotFound, dir + ": no such directory");
    // Only an extension wholly in lower case makes the companions lower case: t.db gets t.px, but
    // T.Db gets T.PX.
    lower = ext == "db";
    if (!own) {
      Prepare(spec);
      return;
    }
    if (!FindFile(env, dir, name).empty())
      throw Error(Error::Kind::kInvalidArgument, path + ": the table exists already");
    // A journal of an earlier table of this name would be taken as the new table's.
    for (const char* ext : {"pdxrollback", "pdxjournal"}) {
      std::string journal = FindFile(env, dir, stem + "." + ext);
      if (!journal.empty())
        throw Error(Error::Kind::kInvalidArgument,
                    path + ": a journal of an earlier table of this name, " + journal +
                        ", is left from a change that was interrupted, so the table is not "
                        "created; move the journal out of the directory, then create the "
                        "table again");
    }
    Prepare(spec);
  }

  // Works in order of dependency: the fields are normalized, the header is laid out from them, and
  // the codec and key order are built from that header. Later changes to the fields of `h` would
  // come too late for both.
  void Prepare(const TableSpec& spec) {
    std::vector<Field> fields;
    for (const auto& f : spec.fields) {
      Field n = NormalizeField(f, path);
      // Each name is compared with those accepted before it, ignoring case, so "Naam" and "NAAM"
      // clash.
      for (const auto& g : fields)
        if (SameName(n.name, g.name))
          throw Error(Error::Kind::kInvalidArgument,
                      path + ": the field name \"" + n.name + "\" appears twice");
      fields.push_back(n);
    }
    h = NewTableHeader(path, stem, spec, std::move(fields));
    codec = std::make_unique<RecordCodec>(h, path);
    key_order = std::make_unique<KeyOrder>(h);
    bool has_blobs = std::any_of(h.fields.begin(), h.fields.end(),
                                 [](const Field& f) { return IsBlobType(f.type); });
    if (has_blobs) {
      // The blob file opens before the .DB because encoding a row hands its blobs to this writer,
      // and CreateTable encodes all its rows before Start.
      mb = env.Create(change.TempFor(Companion("MB")));
      blobs = std::make_unique<BlobWriter>(*mb, 0);
    }
  }

  std::string Companion(const std::string& e) const {
    std::string x = e;
    if (lower)
      for (auto& c : x) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // A table replaced keeps its companions' names as they are on disk.
    if (!own)
      if (std::string found = FindFile(env, dir, stem + "." + x); !found.empty()) return found;
    return JoinPath(dir, stem + "." + x);
  }

  // The header's counts are written first, so the writer starts once they are known.
  void Start(std::uint32_t records) {
    // The announced count is kept so that Add can refuse a row too many and WriteFiles a row too
    // few.
    expected = records;
    db_temp = change.TempFor(path);
    db = env.Create(db_temp);
    writer = std::make_unique<FilledDbWriter>(*db, h, records, codec->key_width());
  }

  // The same, into `outer`'s switch, summed as it is written.
  void StartSummed(std::uint32_t records, const TableHeader& db_h) {
    expected = records;
    db_temp = change.TempFor(path);
    // The size is worked out from `db_h`, the header really written, which the caller may have
    // changed from `h`.
    db = change.CreateTemp(db_temp, FilledDbWriter::FileSize(db_h, records));
    writer = std::make_unique<FilledDbWriter>(*db, db_h, records, codec->key_width());
  }

  // Holds the rows of a keyed table to strictly ascending keys by comparing each with the one
  // before: keys 1, 5, 4 fail at the third row. A table without a key takes its rows in any order.
  void AddChecked(const std::uint8_t* record) {
    const int kw = codec->key_width();
    if (h.key_fields > 0) {
      if (added > 0) {
        // This comes before Compare, so that no order is read from a pair of keys it refuses.
        key_order->RefuseUnknownOrder(last_key.data(), record, path);
        int order = key_order->Compare(last_key.data(), record);
        if (order == 0)
          throw Error(Error::Kind::kKeyViolation, path + ": key violation: the key " +
                                                      KeyText(record) + " occurs more than once");
        if (order > 0)
          throw Error(Error::Kind::kInvalidArgument,
                      path + ": the row with the key " + KeyText(record) +
                          " comes after a greater key; rows must come in key order");
      }
      // The key is the first `kw` bytes of a record. It is copied because the caller's buffer may
      // be reused for the next row.
      last_key.assign(record, record + kw);
    }
    Add(record);
  }

  void Add(const std::uint8_t* record) {
    // Tested before the writer sees the record: with 3 rows announced, the fourth throws and is
    // not written.
    if (added == expected)
      throw Error(Error::Kind::kInvalidArgument,
                  path + ": more rows than the " + std::to_string(expected) + " announced");
    writer->Add(record);
    ++added;
  }

  // The removals of stale files are given to the same switch as the new files, and Commit comes
  // last, once the switch knows of them all.
  void Finish() {
    WriteFiles();
    // Files left by an earlier table of this name would be taken as part of the new family.
    std::vector<std::string> stale;
    for (const auto& entry : env.ListDirectory(dir)) {
      auto d = entry.rfind('.');
      if (d == std::string::npos || !SameName(entry.substr(0, d), stem)) continue;
      std::string e = entry.substr(d);
      bool companion = SameName(e, ".PX") || SameName(e, ".MB") || SameName(e, ".VAL") ||
                       SameName(e, ".TV") || SameName(e, ".FAM") || ParseSecondaryExtension(e);
      if (companion) stale.push_back(entry);
    }
    // A leftover whose name the switch already has a new file for, such as an old T.PX under a
    // keyed T.DB, is not also marked for removal.
    for (const auto& name : stale)
      if (!change.Touches(JoinPath(dir, name))) change.Remove(JoinPath(dir, name));
    // Commit takes a table lock, and a table that did not exist has none, so the pointer stays
    // empty.
    std::unique_ptr<FileLock> no_table_yet;
    change.Commit(no_table_yet);
  }

  // `flush_at_commit` leaves the flush of the .DB and .PX to the switch's commit: the disk takes
  // them while the caller works out the rest of the change (a flush of any file waits for the
  // data of every file written before it).
  void WriteFiles(bool flush_at_commit = false) {
    if (added != expected)
      throw Error(Error::Kind::kInvalidArgument, path + ": " + std::to_string(added) +
                                                     " rows given, " + std::to_string(expected) +
                                                     " announced");
    // All rows are encoded by now, so no more blobs can come. The .MB is flushed here whatever
    // `flush_at_commit` says.
    if (blobs) {
      blobs->Finish();
      mb->Sync();
      mb->Close();
    }
    auto close = [&](WritableFile& file, const std::string& temp) {
      if (flush_at_commit) {
        file.Close();
        change.SyncAtCommit(temp);
        return;
      }
      file.Sync();
      file.Close();
    };
    // The entries for the primary index are known only once the .DB's writer has finished, so the
    // .PX is written after it. A table without a key drops them.
    std::vector<IndexEntry> entries = writer->Finish();
    close(*db, db_temp);
    if (h.key_fields > 0) {
      const std::string px_temp = change.TempFor(Companion("PX"));
      auto out = env.Create(px_temp);
      WriteIndexFile(*out, NewPrimaryIndexHeader(h, stem + ".PX"), entries);
      close(*out, px_temp);
    }
  }

  // Decodes the whole record without a blob source; that is enough because only key fields are
  // read from the row, and those cannot be blobs.
  std::string KeyText(const std::uint8_t* record) const {
    Row row;
    codec->Decode(record, row, nullptr);
    std::string key;
    for (int k = 0; k < h.key_fields; ++k) key += (k ? ", " : "") + ValueToText(row[k]);
    return "(" + key + ")";
  }

  Env& env;
  std::string path;
  std::string dir;
  std::string stem;
  bool lower = false;
  TableHeader h;
  std::unique_ptr<RecordCodec> codec;
  std::unique_ptr<KeyOrder> key_order;
  // Null when the switch belongs to a caller. It must stay declared before `change`, which may be
  // bound to it, and before the files and writers, which are then destroyed ahead of the switch.
  std::unique_ptr<PendingSwitch> own;
  PendingSwitch& change;
  std::unique_ptr<WritableFile> mb;
  std::unique_ptr<BlobWriter> blobs;
  std::string db_temp;
  std::unique_ptr<WritableFile> db;
  // Writes through `*db`, so it is declared after it and destroyed first; `blobs` and `mb` stand
  // in the same order.
  std::unique_ptr<FilledDbWriter> writer;
  std::uint32_t expected = 0;
  std::uint32_t added = 0;
  // The key of the last record AddChecked passed on. Plain Add leaves it alone, so the two are not
  // to be mixed on a keyed table.
  std::vector<std::uint8_t> last_key;
};

TableCreator::TableCreator(Env& env, const std::string& path, const TableSpec& spec,
                           std::uint32_t row_count)
    : impl_(std::make_unique<Impl>(env, path, spec)) {
  // Checked before Start, so a refused table has no temporary .DB yet.
  for (const auto& f : impl_->h.fields)
    if (f.type == FieldType::kAutoinc)
      throw Error(Error::Kind::kInvalidArgument,
                  path + ": the Autoinc field \"" + f.name +
                      "\" is numbered from all rows at once; give them to CreateTable together");
  impl_->Start(row_count);
}

// Defined here because unique_ptr can destroy an Impl only where the type is complete; the same
// goes for NewTableFiles.
TableCreator::~TableCreator() = default;

void TableCreator::Add(const Row& row) {
  // The blob writer is null for a table without blob fields. `record_` holds the bytes only until
  // the next Add.
  record_ = impl_->codec->Encode(row, impl_->blobs.get());
  AddRecord(record_.data());
}

void TableCreator::AddRecord(const std::uint8_t* record) {
  impl_->AddChecked(record);
}

void TableCreator::Finish() {
  impl_->Finish();
}

NewTableFiles::NewTableFiles(Env& env, PendingSwitch& change, const std::string& path,
                             const TableSpec& spec, std::uint32_t row_count,
                             const std::function<void(TableHeader&)>& db_header)
    : impl_(std::make_unique<TableCreator::Impl>(env, path, spec, &change)) {
  TableHeader h = impl_->h;
  // The callback gets a copy. The codec and the .PX header still come from `impl_->h`, so a
  // changed field width would not reach the encoded records.
  if (db_header) db_header(h);
  impl_->StartSummed(row_count, h);
  db_header_ = std::move(h);
}

NewTableFiles::~NewTableFiles() = default;

const TableHeader& NewTableFiles::db_header() const {
  return db_header_;
}

const std::string& NewTableFiles::db_temp() const {
  return impl_->db_temp;
}

void NewTableFiles::WatchBlocks(FilledDbWriter::BlockWatch each) {
  impl_->writer->WatchBlocks(std::move(each));
}

void NewTableFiles::Add(const Row& row) {
  record_ = impl_->codec->Encode(row, impl_->blobs.get());
  AddRecord(record_.data());
}

void NewTableFiles::AddRecord(const std::uint8_t* record) {
  impl_->AddChecked(record);
}

void NewTableFiles::Finish() {
  impl_->WriteFiles(/*flush_at_commit=*/true);
}

void CreateTable(Env& env, const std::string& path, const TableSpec& spec) {
  CreateTable(env, path, spec, {});
}

void CreateTable(Env& env, const std::string& path, const TableSpec& spec,
                 const std::vector<Row>& rows) {
  // Uses Impl directly, which passes by TableCreator's refusal of Autoinc fields: here all rows
  // are at hand to be numbered.
  TableCreator::Impl c(env, path, spec);
  TableHeader& h = c.h;
  std::vector<std::vector<std::uint8_t>> records;
  records.reserve(rows.size());
  for (const Row& row : rows) {
    Row filled = row;
    // A row may leave out trailing fields; they are filled with default values.
    filled.resize(h.fields.size());
    for (std::size_t i = 0; i < h.fields.size(); ++i) {
      if (h.fields[i].type != FieldType::kAutoinc) continue;
      // A null takes the next number and a positive value lifts the counter to at least itself:
      // from a counter of 0, the values null, 7, null become 1, 7, 8. Zero and negative values are
      // kept and leave the counter alone.
      if (IsNull(filled[i])) {
        filled[i] = static_cast<std::int32_t>(++h.autoinc);
      } else if (auto* n = std::get_if<std::int32_t>(&filled[i]); n && *n > 0) {
        h.autoinc = std::max(h.autoinc, static_cast<std::uint32_t>(*n));
      }
    }
    // Encoded in the order given, so Autoinc numbers follow the caller's order and not the key's.
    records.push_back(c.codec->Encode(filled, c.blobs.get()));
  }
  if (h.key_fields > 0) {
    const KeyOrder& order = *c.key_order;
    // Sorting puts equal keys side by side, so comparing neighbours below finds every duplicate.
    std::stable_sort(records.begin(), records.end(), [&order](const auto& a, const auto& b) {
      return order.Compare(a.data(), b.data()) < 0;
    });
    for (std::size_t i = 1; i < records.size(); ++i) {
      order.RefuseUnknownOrder(records[i - 1].data(), records[i].data(), path);
      if (order.Compare(records[i - 1].data(), records[i].data()) == 0)
        throw Error(Error::Kind::kKeyViolation, path + ": key violation: the key " +
                                                    c.KeyText(records[i].data()) +
                                                    " occurs more than once");
    }
  }
  // Start waits until here because the header it writes from must hold the final Autoinc counter.
  c.Start(static_cast<std::uint32_t>(records.size()));
  // Plain Add is enough, as order and duplicates were settled above.
  for (const auto& r : records) c.Add(r.data());
  c.Finish();
}

}  // namespace pdx
