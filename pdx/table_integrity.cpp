#include "pdx/table_integrity.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <utility>

#include "pdx/error.h"
#include "pdx/format/blob_file.h"
#include "pdx/format/field_codec.h"
#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_files.h"
#include "pdx/storage/block_reader.h"
#include "pdx/storage/read_ahead_file.h"

namespace pdx {
namespace {

std::string Num(long long n) {
  return std::to_string(n);
}

int KeyWidth(const TableHeader& h) {
  int w = 0;
  for (int i = 0; i < h.key_fields && i < static_cast<int>(h.fields.size()); ++i)
    w += FieldWidth(h.fields[static_cast<std::size_t>(i)]);
  return w;
}

void CheckPrimaryIndex(Env& env, const TableHeader& h, const TableFamily& family,
                       const std::vector<std::uint8_t>& want_keys,
                       const std::vector<std::pair<int, int>>& want,
                       std::vector<std::string>& found) {
  std::string px = family.Companion(env, "PX");
  // Engine-written keyed tables without one exist (a level 3.0 sample); a change writes it anew.
  if (px.empty()) return;
  const int key_width = KeyWidth(h);
  std::vector<IndexEntry> got;
  try {
    auto file = env.OpenForRead(px);
    TableHeader ph = TableHeader::Read(*file, px);
    if (ph.file_type != FileType::kPrimaryIndex || ph.record_size != key_width + 6) {
      found.push_back(px + ": not the primary index of this table");
      return;
    }
    got = ReadIndexLeaves(*file, ph, px);
  } catch (const Error& e) {
    found.push_back(e.what());
    return;
  }
  long long indexed = 0;
  for (const auto& e : got) indexed += e.count;
  long long held = 0;
  for (const auto& [block, count] : want) held += count;
  if (got.size() != want.size() || indexed != held) {
    found.push_back(px + ": the primary index lists " + Num(indexed) + " records in " +
                    Num(static_cast<long long>(got.size())) + " blocks, the block chain holds " +
                    Num(held) + " in " + Num(static_cast<long long>(want.size())));
    return;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto key = want_keys.begin() + static_cast<std::ptrdiff_t>(i * key_width);
    if (!std::equal(got[i].key.begin(), got[i].key.end(), key, key + key_width) ||
        got[i].block != want[i].first || got[i].count != want[i].second) {
      found.push_back(px + ": primary index entry " + Num(static_cast<long long>(i + 1)) +
                      " does not match data block " + Num(want[i].first));
      return;
    }
  }
}

// `advice` ends the message; a damaged table's is RepairAdvice.
void ThrowFindings(const std::string& db, const std::vector<std::string>& found,
                   const std::string& advice) {
  if (found.empty()) return;
  std::string msg = db + ": the table is damaged (corrupt), so it is not changed: ";
  const std::string own = db + ": ";
  for (std::size_t i = 0; i < found.size(); ++i) {
    std::string f = found[i].rfind(own, 0) == 0 ? found[i].substr(own.size()) : found[i];
    msg += (i ? "; " : "") + f;
  }
  throw Error(Error::Kind::kCorrupt, msg + advice);
}

void ThrowFindings(const std::string& db, const std::vector<std::string>& found) {
  ThrowFindings(db, found, RepairAdvice(db));
}

}  // namespace

std::string RepairAdvice(const std::string& db) {
  return ". To go on, repair the table with pdxrepair \"" + db +
         "\" (it keeps the damaged files in a folder beside the table), then try again";
}

namespace {

// A file of its own read through a window (see ReadAheadFile).
class OwnReadAhead : public RandomAccessFile {
 public:
  OwnReadAhead(std::unique_ptr<RandomAccessFile> file, std::size_t window, std::size_t skip)
      : file_(std::move(file)), ahead_(*file_, window, skip) {}
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    return ahead_.Read(offset, n, out);
  }
  std::uint64_t Size() override { return file_->Size(); }

 private:
  std::unique_ptr<RandomAccessFile> file_;
  ReadAheadFile ahead_;
};

}  // namespace

// Each reference into the .MB must lead to blob data of its length, or a change that keeps
// the records would keep descriptors into nothing. Fed one block at a time.
class CompletenessWalk::BlobCheck {
 public:
  BlobCheck(Env& env, const TableHeader& h, const TableFamily& family,
            std::vector<std::string>& found)
      : h_(h), found_(found) {
    int at = 0;
    for (std::size_t i = 0; i < h.fields.size(); ++i) {
      if (IsBlobType(h.fields[i].type)) fields_.emplace_back(static_cast<int>(i), at);
      at += FieldWidth(h.fields[i]);
    }
    if (fields_.empty()) return;
    std::string mb = family.Companion(env, "MB");
    if (mb.empty()) {
      missing_ = family.CompanionPath(env, "MB");
      found_.push_back(family.db + ": the table has blob fields but its .MB file " + missing_ +
                       " is missing");
      failed_ = true;
      return;
    }
    // Blobs written in the order of their records are read a window at a time rather than in
    // three small reads each; blobs out of that order are read as they are.
    reader_ = std::make_unique<BlobReader>(
        std::make_unique<OwnReadAhead>(env.OpenForRead(mb), 256u << 10, 16u << 10), mb);
  }

  void Add(const Block& b) {
    if (!reader_ || failed_) return;
    for (int r = 0; r < b.count; ++r) {
      for (const auto& [field, offset] : fields_) {
        const Field& f = h_.fields[static_cast<std::size_t>(field)];
        BlobRef ref = ReadBlobRef(f, b.Record(r, h_.record_size) + offset);
        if (ref.length == 0 || ref.InLeader()) continue;
        try {
          reader_->Read(ref, "block " + Num(b.number) + ", record " + Num(r + 1) + ", field \"" +
                                 f.name + "\"");
        } catch (const Error& e) {
          found_.push_back(std::string(e.what()) + ": the .MB does not match the table");
          failed_ = true;
          return;
        }
      }
    }
  }

  // Where the missing .MB belongs; empty when it is there.
  const std::string& missing() const { return missing_; }

 private:
  const TableHeader& h_;
  std::vector<std::string>& found_;
  std::string missing_;
  std::vector<std::pair<int, int>> fields_;  // field, offset in the record
  std::unique_ptr<BlobReader> reader_;
  bool failed_ = false;
};

CompletenessWalk::CompletenessWalk(Env& env, RandomAccessFile& db, const TableHeader& h,
                                   const TableFamily& family)
    : env_(env), db_(db), h_(h), family_(family), ahead_(db) {
  // Blocks the header's numbers can reach must be in the file; blocks past them would be
  // records no chain leads to.
  std::uint64_t size = db.Size();
  std::uint64_t data = size > static_cast<std::uint64_t>(h.header_size) ? size - h.header_size : 0;
  std::uint64_t in_file = (data + h.BlockSize() - 1) / h.BlockSize();
  if (in_file > static_cast<std::uint64_t>(h.file_blocks))
    found_.push_back(family.db + ": the file holds " + Num(static_cast<long long>(in_file)) +
                     " blocks, the header counts " + Num(h.file_blocks));
  keyed_ = h.file_type == FileType::kKeyedDb && h.key_fields > 0;
  key_width_ = KeyWidth(h);
  blobs_ = std::make_unique<BlobCheck>(env, h, family, found_);
  seen_.assign(static_cast<std::size_t>(h.file_blocks) + 1, 0);
  next_ = h.first_block;
}

CompletenessWalk::~CompletenessWalk() = default;

bool CompletenessWalk::Next(Block& b) {
  if (ended_) return false;
  const std::string& path = family_.db;
  const int n = next_;
  try {
    if (n == 0) {
      ended_ = true;
      return false;
    }
    if (n < 0 || n > h_.file_blocks)
      throw Error(Error::Kind::kCorrupt, path + ": the block chain leads to block " + Num(n) +
                                             ", outside the file's " + Num(h_.file_blocks));
    if (seen_[static_cast<std::size_t>(n)])
      throw Error(Error::Kind::kCorrupt,
                  path + ": the block chain loops (block " + Num(n) + " twice)");
    seen_[static_cast<std::size_t>(n)] = 1;
    ReadBlock(ahead_, h_, n, path, b);
    if (b.prev != prev_)
      throw Error(Error::Kind::kCorrupt, path + ": block " + Num(n) + " links back to " +
                                             Num(b.prev) + ", the chain came from " + Num(prev_));
  } catch (const Error& e) {
    found_.push_back(e.what());
    ended_ = broken_ = true;
    return false;
  }
  records_ += b.count;
  ++chain_blocks_;
  prev_ = n;
  next_ = b.next;
  if (keyed_ && b.count > 0) {
    leaf_keys_.insert(leaf_keys_.end(), b.records.begin(), b.records.begin() + key_width_);
    leaves_.emplace_back(b.number, b.count);
  }
  blobs_->Add(b);
  return true;
}

std::vector<std::string> CompletenessWalk::Findings() {
  if (broken_ || tallied_) return found_;
  tallied_ = true;
  const std::string& path = family_.db;
  const TableHeader& h = h_;
  if (prev_ != h.last_block)
    found_.push_back(path + ": the block chain ends at block " + Num(prev_) +
                     ", the header's last block is " + Num(h.last_block));
  if (records_ != static_cast<long long>(h.num_records))
    found_.push_back(path + ": the header counts " + Num(h.num_records) +
                     " records, the block chain holds " + Num(records_));
  if (chain_blocks_ != h.used_blocks)
    found_.push_back(path + ": the header counts " + Num(h.used_blocks) +
                     " blocks in use, the block chain has " + Num(chain_blocks_));
  // A free block must be outside the chain; a chain block on the free list would be handed out
  // again by the next insert.
  int free_blocks = 0;
  for (int n = h.first_free; n != 0;) {
    if (n < 0 || n > h.file_blocks || ++free_blocks > h.file_blocks) {
      found_.push_back(path + ": the free-block list leads outside the file or loops");
      break;
    }
    if (seen_[static_cast<std::size_t>(n)]) {
      found_.push_back(path + ": block " + Num(n) + " is both in the chain and on the free list");
      break;
    }
    seen_[static_cast<std::size_t>(n)] = 1;
    std::uint8_t head[2];
    if (db_.Read(h.BlockOffset(n), 2, head) != 2) break;
    n = head[0] | (head[1] << 8);
  }
  if (keyed_) CheckPrimaryIndex(env_, h, family_, leaf_keys_, leaves_, found_);
  return found_;
}

void CompletenessWalk::Require() {
  const std::vector<std::string> found = Findings();
  // With only the .MB gone the records are whole: a copy of it, or a repair that keeps them with
  // the memo values it held emptied.
  const std::string& mb = blobs_->missing();
  if (found.size() == 1 && !mb.empty())
    ThrowFindings(family_.db, found,
                  ". To go on, restore " + mb +
                      " from a backup, or repair the table with "
                      "pdxrepair \"" +
                      family_.db +
                      "\" (it keeps every record, with the memo values "
                      "that were in the .MB emptied), then try again");
  ThrowFindings(family_.db, found);
}

std::vector<std::string> FindIncompleteness(Env& env, RandomAccessFile& db, const TableHeader& h,
                                            const TableFamily& family) {
  CompletenessWalk walk(env, db, h, family);
  Block b;
  while (walk.Next(b)) {
  }
  return walk.Findings();
}

void RequireComplete(Env& env, RandomAccessFile& db, const TableHeader& h,
                     const TableFamily& family) {
  CompletenessWalk walk(env, db, h, family);
  Block b;
  while (walk.Next(b)) {
  }
  walk.Require();
}

std::vector<std::string> FindUnpairedIndexFiles(Env& env, const std::string& db) {
  std::vector<std::string> found;
  auto partner = [](const std::string& path, char letter) {
    std::string p = path;
    const std::size_t dot = p.find_last_of('.');
    const bool lower = std::islower(static_cast<unsigned char>(p[dot + 1])) != 0;
    p[dot + 1] = lower ? static_cast<char>(std::tolower(letter)) : letter;
    return p.substr(p.find_last_of("/\\") + 1);
  };
  for (const auto& files : FindSecondaryFiles(env, db))
    if (files.y_path.empty())
      found.push_back(files.x_path + ": an index file without its tree (" +
                      partner(files.x_path, 'Y') + " is missing)");
  for (const auto& y : FindOrphanSecondaryTrees(env, db))
    found.push_back(y + ": an index tree without its index file (" + partner(y, 'X') +
                    " is missing)");
  return found;
}

void RequirePairedIndexFiles(Env& env, const std::string& db) {
  ThrowFindings(db, FindUnpairedIndexFiles(env, db));
}

}  // namespace pdx
