#include "tools/pdxrepair/repair.h"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "pdx/create_table.h"
#include "pdx/error.h"
#include "pdx/format/blob_file.h"
#include "pdx/format/byte_order.h"
#include "pdx/format/code_page.h"
#include "pdx/format/field_codec.h"
#include "pdx/format/header.h"
#include "pdx/format/record_codec.h"
#include "pdx/format/value.h"
#include "pdx/index/external_sort.h"
#include "pdx/index/key_order.h"
#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_check.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/index/secondary_files.h"
#include "pdx/index/secondary_indexes.h"
#include "pdx/index/secondary_stream.h"
#include "pdx/index/secondary_writer.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/storage/table_family.h"
#include "pdx/table.h"
#include "pdx/table_integrity.h"
#include "tools/pdxrepair/pieces_in_turn.h"

namespace pdx {
namespace {

std::string Num(long long n) {
  return std::to_string(n);
}

// Whether the engine writes the number or Money value stored in `p` back as these bytes: all
// but -0 (written as 0) and what is no finite number (not written at all). Zeros are NULL.
bool NumberWrittenAsRead(const std::uint8_t* p) {
  std::uint64_t stored = 0;
  for (int k = 0; k < 8; ++k) stored = (stored << 8) | p[k];
  if (stored == 0) return true;
  // Positive values have the sign bit flipped, negative ones every bit.
  const std::uint64_t sign = std::uint64_t{1} << 63;
  const auto d = std::bit_cast<double>((stored & sign) != 0 ? stored ^ sign : ~stored);
  return std::isfinite(d) && !(d == 0 && std::signbit(d));
}

// Zeros throughout: the first byte zero and every byte equal to the one before, which memcmp
// checks many bytes a step.
bool AllZeros(const std::uint8_t* p, std::size_t n) {
  return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0);
}

// std::filesystem takes UTF-8 only through char8_t; the Env has no call to make a folder.
std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Extension(const std::string& name) {
  auto dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot + 1);
}

// The family's own files: `<stem>.<ext>`, found without regard to letter case.
std::vector<std::string> FamilyFiles(Env& env, const TableFamily& fam) {
  const std::string dir = fam.dir.empty() ? "." : fam.dir;
  const std::string prefix = Lower(fam.stem) + ".";
  std::vector<std::string> out;
  for (const auto& name : env.ListDirectory(dir)) {
    const std::string l = Lower(name);
    if (l.rfind(prefix, 0) != 0 || l.size() == prefix.size() ||
        l.find('.', prefix.size()) != std::string::npos)
      continue;
    const std::string path = JoinPath(fam.dir, name);
    if (env.FileExists(path)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void CopyFile(Env& env, const std::string& from, const std::string& to) {
  auto in = env.OpenForRead(from);
  auto out = env.Create(to);
  std::vector<std::uint8_t> buf(1 << 16);
  const std::uint64_t size = in->Size();
  for (std::uint64_t at = 0; at < size;) {
    std::size_t n = in->Read(at, buf.size(), buf.data());
    if (n == 0)
      throw Error(Error::Kind::kIo,
                  from + ": cannot read past byte " + Num(static_cast<long long>(at)));
    out->Append(buf.data(), n);
    at += n;
  }
  out->Sync();
  out->Close();
}

// The header with its bookkeeping set aside when that is what is damaged: the repair needs only
// the layout (fields, sizes, level), and takes the blocks from the file itself.
struct ReadHeader {
  TableHeader h;
  std::optional<std::string> damage;  // why the header as stored does not read
  int stored_first_block = 0;
  std::uint32_t stored_records = 0;
};

ReadHeader ReadLenientHeader(RandomAccessFile& file, const std::string& path) {
  ReadHeader r;
  try {
    r.h = TableHeader::Read(file, path);
    r.stored_first_block = r.h.first_block;
    r.stored_records = r.h.num_records;
    return r;
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::kCorrupt) throw;
    r.damage = e.what();
  }
  const std::uint64_t size = file.Size();
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(std::min<std::uint64_t>(size, 0x10000)));
  bytes.resize(file.Read(0, bytes.size(), bytes.data()));
  if (bytes.size() < 0x58) throw Error(Error::Kind::kCorrupt, *r.damage);
  r.stored_records = GetLe32(bytes.data() + 0x06);
  r.stored_first_block = GetLe16(bytes.data() + 0x0E);
  // Counts, block numbers and the free-list head: what a cut file or a wrong count spoils.
  for (int at : {0x06, 0x0A, 0x0C, 0x0E, 0x10, 0x4D})
    std::fill(bytes.begin() + at, bytes.begin() + at + (at == 0x06 ? 4 : 2), 0);
  try {
    r.h = TableHeader::Parse(bytes.data(), bytes.size(), size, path);
  } catch (const Error&) {
    throw Error(Error::Kind::kCorrupt,
                *r.damage +
                    "; the table's layout cannot be read from its header, so it cannot "
                    "be repaired");
  }
  return r;
}

// What the blocks of the .DB hold, read without trusting the header's counts or the links.
// The records themselves go to a visitor, so that memory does not grow with the table.
struct Recovered {
  std::uint64_t records = 0;  // records that decode, in the order found: chain first
  std::vector<std::string> lost;
  std::vector<std::string> blobs_lost;
  std::uint64_t lost_known = 0;
  bool lost_unknown = false;                     // a damaged block whose count nobody knows
  std::optional<std::uint64_t> old_index_total;  // records the old .PX counts, where it reads
  int blocks = 0;
  int chain_blocks = 0;
  int other_blocks = 0;
};

class Scanner {
 public:
  Scanner(Env& env, RandomAccessFile& file, const TableHeader& h, const TableFamily& fam,
          const ReadHeader& rh)
      : env_(env), file_(file), h_(h), fam_(fam), rh_(rh), codec_(h, fam.db) {
    const std::uint64_t size = file.Size();
    const std::uint64_t bs = static_cast<std::uint64_t>(h.BlockSize());
    if (size > static_cast<std::uint64_t>(h.header_size))
      blocks_ = static_cast<int>((size - static_cast<std::uint64_t>(h.header_size) + bs - 1) / bs);
    blocks_ = std::min(blocks_, 65535);
    has_blobs_ = std::any_of(h.fields.begin(), h.fields.end(),
                             [](const Field& f) { return IsBlobType(f.type); });
    copies_ = !has_blobs_;
    // Text is written a character at a time: a byte comes back as itself or it does not.
    const Field one{"", FieldType::kAlpha, 1};
    for (int b = 1; b < 256; ++b) {
      const std::uint8_t in = static_cast<std::uint8_t>(b);
      std::uint8_t back = 0;
      try {
        back_[in] = TryEncodeField(one, pdx::DecodeField(one, &in, codec_.text(), ""), &back,
                                   codec_.text()) &&
                    back == in;
      } catch (const Error&) {
      }
    }
    all_back_ = std::all_of(back_.begin() + 1, back_.end(), [](bool b) { return b; });
    for (const Field& f : h.fields) widths_.push_back(FieldWidth(f));
    std::string mb = fam.Companion(env, "MB");
    blobs_ = std::make_unique<BlobReader>(mb.empty() ? nullptr : env.OpenForRead(mb),
                                          mb.empty() ? fam.db : mb);
  }

  // Called with each record that decodes (its bytes and its block), in the order found.
  using Found = std::function<void(const std::uint8_t*, int)>;
  // As Found, with the record's row.
  using Visit = std::function<void(const std::uint8_t*, int, const Row&)>;

  // Examines every block and gives each record that decodes to `found`; returns the account.
  Recovered Run(const Found& found) {
    Recovered out;
    out.blocks = blocks_;
    std::vector<Loaded>& loaded = loaded_;
    loaded.assign(static_cast<std::size_t>(blocks_) + 1, Loaded{});
    LoadAll();
    const std::map<int, int> old_counts = OldIndexCounts();
    if (!old_counts.empty()) {
      std::uint64_t total = 0;
      for (const auto& [block, count] : old_counts) total += static_cast<std::uint64_t>(count);
      out.old_index_total = total;
    }

    auto data = [&](int n) {
      return n >= 1 && n <= blocks_ && loaded[static_cast<std::size_t>(n)].kind == Kind::kData;
    };
    auto at = [&](int n) -> Loaded& { return loaded[static_cast<std::size_t>(n)]; };
    // How far the header's chain reaches, for the account only.
    {
      std::vector<char> seen(static_cast<std::size_t>(blocks_) + 1, 0);
      for (int n = rh_.stored_first_block; data(n) && !seen[static_cast<std::size_t>(n)];
           n = at(n).next) {
        seen[static_cast<std::size_t>(n)] = 1;
        ++out.chain_blocks;
      }
    }
    // Runs of blocks that link to each other both ways, the one that starts the table first and
    // the others in file order (a table grows at the end of its file): the order of an unkeyed
    // table as far as the damage leaves it known. A link that only one side of it confirms is
    // where the damage lies.
    auto linked = [&](int a, int b) {
      return data(a) && data(b) && at(a).next == b && at(b).prev == a;
    };
    std::vector<int> heads;
    for (int n = 1; n <= blocks_; ++n)
      if (data(n) && !linked(at(n).prev, n)) heads.push_back(n);
    std::stable_partition(heads.begin(), heads.end(), [&](int n) { return at(n).prev == 0; });
    std::vector<char> taken(static_cast<std::size_t>(blocks_) + 1, 0);
    std::vector<int>& order = order_;
    order.clear();
    auto follow = [&](int n) {
      for (int prev = 0;
           data(n) && !taken[static_cast<std::size_t>(n)] && (prev == 0 || linked(prev, n));
           prev = n, n = at(n).next) {
        taken[static_cast<std::size_t>(n)] = 1;
        order.push_back(n);
      }
    };
    for (int n : heads) follow(n);
    for (int n = 1; n <= blocks_; ++n) follow(n);  // rings of blocks without a start
    out.other_blocks = static_cast<int>(order.size()) - out.chain_blocks;

    if (has_blobs_ || order.size() <= PieceBlocks())
      Walk([&found](const std::uint8_t* rec, int block, const Row&) { found(rec, block); }, &out);
    else
      WalkOnTwoThreads(found, out);
    for (int n = 1; n <= blocks_; ++n) {
      const auto& b = loaded[static_cast<std::size_t>(n)];
      if (b.kind != Kind::kDamaged) continue;
      auto it = old_counts.find(n);
      std::string what = "block " + Num(n) + ": " + b.why;
      if (it != old_counts.end()) {
        what += ", its " + Num(it->second) + " records (as the old primary index counts them) lost";
        out.lost_known += static_cast<std::uint64_t>(it->second);
      } else {
        what += ", whatever records it held are lost";
        out.lost_unknown = true;
      }
      out.lost.push_back(what);
    }
    return out;
  }

  // The records Run gave, again and in the same order, the account left as it is. With
  // `bytes_only` the row is left empty where Run found every record of a block to decode.
  void Replay(const Visit& visit, bool bytes_only = false) { Walk(visit, nullptr, bytes_only); }

  // True when every record Run gave is as the engine would write its row again (no blob fields,
  // no stray bytes after a text's end): then its bytes can be copied instead.
  bool RecordsCopy() const { return copies_; }

  // A record Run gave, decoded again (blob values that cannot be read are NULL).
  void DecodeRow(const std::uint8_t* rec, Row& row) { Decode(rec, 0, 0, row, nullptr); }
  Value DecodeField(const std::uint8_t* rec, int field) const {
    return codec_.DecodeOne(rec, field, nullptr);
  }

 private:
  enum class Kind { kUnread, kData, kFree, kDamaged };

  void Walk(const Visit& visit, Recovered* out, bool bytes_only = false) {
    const auto bs = static_cast<std::size_t>(h_.BlockSize());
    std::vector<std::uint8_t> bytes(kReadBlocks * bs);
    std::size_t held = 0;  // blocks of order_ in `bytes`, from order_[from] on
    std::size_t from = 0;
    Row row;
    for (std::size_t k = 0; k < order_.size(); ++k) {
      const int n = order_[k];
      if (k >= from + held) {
        from = k;
        held = ReadRun(file_, from, std::min(order_.size(), from + kReadBlocks), bytes.data());
      }
      Loaded& b = loaded_[static_cast<std::size_t>(n)];
      const std::uint8_t* block = bytes.data() + (k - from) * bs;
      int bad = 0;
      for (int i = 0; i < b.whole; ++i) {
        const std::uint8_t* rec =
            block + 6 + static_cast<std::size_t>(i) * static_cast<std::size_t>(h_.record_size);
        if (bytes_only && b.bad == 0) {
          visit(rec, n, row);
          continue;
        }
        // The first pass only tells good records from bad: without blobs, it makes no row.
        if (!(out && !has_blobs_ ? Sound(rec, &copies_) : Decode(rec, n, i, row, out))) {
          ++bad;
          continue;
        }
        visit(rec, n, row);
        if (out) ++out->records;
      }
      if (out) Account(n, bad, *out);
    }
  }

  // What a block lost, once all its records were looked at.
  void Account(int n, int bad, Recovered& out) {
    Loaded& b = loaded_[static_cast<std::size_t>(n)];
    b.bad = bad;
    const int cut = b.count - b.whole;
    if (cut > 0)
      out.lost.push_back("block " + Num(n) + ": cut short by the end of the file, " + Num(cut) +
                         " of its " + Num(b.count) + " records lost");
    if (bad > 0)
      out.lost.push_back("block " + Num(n) + ": " + Num(bad) + " of its " + Num(b.count) +
                         " records do not decode (or are zeros) and are lost");
    out.lost_known += static_cast<std::uint64_t>(cut + bad);
  }

  // Blocks of about this many records make a piece for the two threads of the first pass: few
  // enough that three pieces in hand cost little memory, enough that handing them over does not
  // add up.
  static constexpr int kPieceRecords = 2048;
  // Blocks the second pass reads in one call, where they follow each other in the file.
  static constexpr std::size_t kReadBlocks = 32;
  std::size_t PieceBlocks() const {
    return static_cast<std::size_t>(std::max(1, kPieceRecords / h_.RecordsPerBlock()));
  }

  // The file again, for the second thread: an Env promises nothing of reads from two threads
  // through one handle.
  RandomAccessFile& SecondFile() {
    if (!second_file_) second_file_ = env_.OpenForRead(fam_.db);
    return *second_file_;
  }

  // Every block's kind and links, the file's two halves read side by side.
  void LoadAll() {
    const std::size_t per = PieceBlocks();
    const auto blocks = static_cast<std::size_t>(blocks_);
    const auto bs = static_cast<std::size_t>(h_.BlockSize());
    // Blocks first to end (from 1), read in one call.
    auto load = [&](std::size_t first, std::size_t end, RandomAccessFile& file,
                    std::vector<std::uint8_t>& buf) {
      buf.assign((end - first + 1) * bs, 0);
      const std::size_t avail =
          file.Read(h_.BlockOffset(static_cast<int>(first)), buf.size(), buf.data());
      for (std::size_t n = first; n <= end; ++n) {
        const std::size_t at = (n - first) * bs;
        loaded_[n] =
            Load(static_cast<int>(n), buf.data() + at, avail > at ? std::min(bs, avail - at) : 0);
      }
    };
    if (blocks <= per) {
      std::vector<std::uint8_t> buf;
      if (blocks > 0) load(1, blocks, file_, buf);
      return;
    }
    RandomAccessFile& second = SecondFile();
    // Each piece writes the entries of its own blocks only.
    MakePiecesInTurn<std::vector<std::uint8_t>>(
        (blocks + per - 1) / per,
        [&](std::size_t k, std::vector<std::uint8_t>& buf, PieceMaker maker) {
          load(k * per + 1, std::min(blocks, (k + 1) * per),
               maker == PieceMaker::kThread ? second : file_, buf);
        },
        [](std::vector<std::uint8_t>&) {});
  }

  // Reads the blocks order_[first] on, as far as they follow each other in the file and at
  // most to order_[end - 1], in one call (a call a block costs more than the copying); returns
  // how many blocks it read. Bytes past the end of the file are left as they were: only
  // records wholly inside it are looked at.
  std::size_t ReadRun(RandomAccessFile& file, std::size_t first, std::size_t end,
                      std::uint8_t* out) const {
    std::size_t last = first + 1;
    while (last < end && order_[last] == order_[last - 1] + 1) ++last;
    const auto bs = static_cast<std::size_t>(h_.BlockSize());
    file.Read(h_.BlockOffset(order_[first]), (last - first) * bs, out);
    return last - first;
  }

  // The records of a run of blocks in order_, read and looked at on one thread.
  struct Piece {
    std::size_t first = 0;  // in order_
    std::size_t end = 0;
    std::vector<std::uint8_t> bytes;  // the blocks one after another
    std::vector<char> decoded;        // RecordsPerBlock() a block: whether the record decodes
    std::size_t whole = 0;            // blocks looked at to their end
    int partial = 0;                  // records looked at in the next, where `error` stopped it
    bool copies = true;               // as RecordsCopy for the records decoded
    std::exception_ptr error;
  };

  void Fill(Piece& p, RandomAccessFile& file) const {
    const auto bs = static_cast<std::size_t>(h_.BlockSize());
    const auto per = static_cast<std::size_t>(h_.RecordsPerBlock());
    const std::size_t rs = static_cast<std::size_t>(h_.record_size);
    p.whole = 0;
    p.partial = 0;
    p.copies = true;
    p.error = nullptr;
    try {
      const std::size_t blocks = p.end - p.first;
      p.bytes.resize(blocks * bs);
      p.decoded.resize(blocks * per);
      for (std::size_t j = 0, read = 0; j < blocks; ++j) {
        const int n = order_[p.first + j];
        std::uint8_t* bytes = p.bytes.data() + j * bs;
        if (j == read) read += ReadRun(file, p.first + j, p.end, bytes);
        const int whole = loaded_[static_cast<std::size_t>(n)].whole;
        for (; p.partial < whole; ++p.partial) {
          const std::size_t i = j * per + static_cast<std::size_t>(p.partial);
          p.decoded[i] = Sound(bytes + 6 + static_cast<std::size_t>(p.partial) * rs, &p.copies);
        }
        ++p.whole;
        p.partial = 0;
      }
    } catch (...) {
      p.error = std::current_exception();
    }
  }

  // Gives the records of `p` to `visit` and accounts for its blocks, as Walk does; then throws
  // what stopped its decoding, if anything did.
  void Take(const Piece& p, const Found& found, Recovered& out) {
    const auto bs = static_cast<std::size_t>(h_.BlockSize());
    const auto per = static_cast<std::size_t>(h_.RecordsPerBlock());
    const std::size_t rs = static_cast<std::size_t>(h_.record_size);
    copies_ = copies_ && p.copies;
    for (std::size_t j = 0; j <= p.whole && p.first + j < p.end; ++j) {
      const int n = order_[p.first + j];
      const int count = j < p.whole ? loaded_[static_cast<std::size_t>(n)].whole : p.partial;
      int bad = 0;
      for (int r = 0; r < count; ++r) {
        const std::size_t i = j * per + static_cast<std::size_t>(r);
        if (!p.decoded[i]) {
          ++bad;
          continue;
        }
        found(p.bytes.data() + j * bs + 6 + static_cast<std::size_t>(r) * rs, n);
        ++out.records;
      }
      if (j < p.whole) Account(n, bad, out);
    }
    if (p.error) std::rethrow_exception(p.error);
  }

  // Walk's first pass for a table without blob fields: the pieces looked at in turn on this
  // thread and a second one, given to `found` here and in the same order.
  void WalkOnTwoThreads(const Found& found, Recovered& out) {
    const std::size_t per = PieceBlocks();
    RandomAccessFile& second = SecondFile();
    MakePiecesInTurn<Piece>((order_.size() + per - 1) / per,
                            [&](std::size_t k, Piece& p, PieceMaker maker) {
                              p.first = k * per;
                              p.end = std::min(order_.size(), p.first + per);
                              Fill(p, maker == PieceMaker::kThread ? second : file_);
                            },
                            [&](const Piece& p) { Take(p, found, out); });
  }

  struct Loaded {
    Kind kind = Kind::kUnread;
    int next = 0;
    int prev = 0;
    int count = 0;
    int whole = 0;  // records wholly inside the file
    int bad = 0;    // of those, records that do not decode
    std::string why;
  };

  // A block's kind and links; its records are read again when they are decoded, so that only
  // a few blocks are held at a time.
  // `block` holds the block's bytes, `avail` of them from the file and zeros after.
  Loaded Load(int n, const std::uint8_t* block, std::size_t avail) const {
    Loaded b;
    const std::size_t bs = static_cast<std::size_t>(h_.BlockSize());
    const int rs = h_.record_size;
    if (avail < 6) {
      b.kind = Kind::kDamaged;
      b.why = "cut short by the end of the file";
      return b;
    }
    if (AllZeros(block, bs)) {
      b.kind = Kind::kDamaged;
      b.why = "all zeros";
      return b;
    }
    b.next = GetLe16(block);
    b.prev = GetLe16(block + 2);
    const int add = static_cast<std::int16_t>(GetLe16(block + 4));
    if (add == -rs) {
      b.kind = Kind::kFree;
      return b;
    }
    const bool links_ok = b.next <= blocks_ && b.prev <= blocks_ && b.next != n && b.prev != n;
    if (!links_ok || add < 0 || add % rs != 0 || add / rs + 1 > h_.RecordsPerBlock()) {
      b.kind = Kind::kDamaged;
      b.why = "its header is not that of a data block";
      return b;
    }
    b.kind = Kind::kData;
    b.count = add / rs + 1;
    b.whole = std::min<int>(b.count, static_cast<int>((avail - 6) / static_cast<std::size_t>(rs)));
    return b;
  }

  // Decodes one record; blob values that cannot be read become NULL and are reported.
  bool Decode(const std::uint8_t* rec, int block, int index, Row& row, Recovered* out) {
    if (!has_blobs_) return DecodeFixed(rec, row);
    // Zeroed bytes read as a record of NULLs: that is the damage, not a record.
    if (AllZeros(rec, static_cast<std::size_t>(h_.record_size))) return false;
    const int nf = static_cast<int>(h_.fields.size());
    row.assign(static_cast<std::size_t>(nf), Value{});
    std::vector<std::string> lost_blobs;
    for (int f = 0; f < nf; ++f) {
      const bool blob = IsBlobType(h_.fields[static_cast<std::size_t>(f)].type);
      try {
        row[static_cast<std::size_t>(f)] = codec_.DecodeOne(rec, f, blobs_.get());
      } catch (const Error& e) {
        // Text this engine cannot convert is no damage: the table is refused, not emptied.
        if (e.kind() == Error::Kind::kUnsupported) throw;
        if (!blob) return false;
        lost_blobs.push_back(e.what());
      }
    }
    if (out)
      for (const auto& why : lost_blobs)
        out->blobs_lost.push_back("record " + Num(index + 1) + " of block " + Num(block) + " (" +
                                  KeyText(row) + "): " + why + "; the value is NULL now");
    return true;
  }

  // Decode for a table without blob fields.
  bool DecodeFixed(const std::uint8_t* rec, Row& row) const {
    if (AllZeros(rec, static_cast<std::size_t>(h_.record_size))) return false;
    // The whole record at once, the row's strings reused; the first field that does not decode
    // decides, as field by field.
    try {
      codec_.Decode(rec, row, nullptr);
    } catch (const Error& e) {
      if (e.kind() == Error::Kind::kUnsupported) throw;
      return false;
    }
    return true;
  }

  // Whether DecodeFixed takes the record, without a row; reads nothing of the scanner but its
  // layout, so two threads may call it. `copies`, while still true, becomes WrittenAsRead.
  bool Sound(const std::uint8_t* rec, bool* copies) const {
    if (AllZeros(rec, static_cast<std::size_t>(h_.record_size)) || !codec_.Decodes(rec))
      return false;
    if (*copies) *copies = WrittenAsRead(rec);
    return true;
  }

  // True when the engine writes the row that `rec` decodes to (it does) as the bytes it holds.
  bool WrittenAsRead(const std::uint8_t* rec) const {
    std::uint8_t field[256];
    for (std::size_t i = 0; i < h_.fields.size(); ++i) {
      const Field& f = h_.fields[i];
      const std::uint8_t* p = rec + codec_.offset(static_cast<int>(i));
      const auto width = static_cast<std::size_t>(widths_[i]);
      if (f.type == FieldType::kAlpha) {
        const void* nul = std::memchr(p, 0, width);
        const std::size_t n =
            nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - p) : width;
        if (!all_back_ && !std::all_of(p, p + n, [this](std::uint8_t c) { return back_[c]; }))
          return false;
        if (!AllZeros(p + n, width - n)) return false;
        continue;
      }
      // Every four bytes of a Long are a value written back as read; a number is too, but for
      // -0 (written as 0) and what is no finite number (not written at all).
      if (f.type == FieldType::kLong || f.type == FieldType::kAutoinc) continue;
      if (f.type == FieldType::kNumber || f.type == FieldType::kMoney) {
        if (!NumberWrittenAsRead(p)) return false;
        continue;
      }
      const Value v = codec_.DecodeOne(rec, static_cast<int>(i), nullptr);
      if (width > sizeof field) return false;
      std::fill(field, field + width, 0);
      if (!TryEncodeField(f, v, field, codec_.text()) || !std::equal(field, field + width, p))
        return false;
    }
    return true;
  }

  std::string KeyText(const Row& row) const {
    const int kf = std::max(h_.key_fields, 1);
    std::string s;
    for (int i = 0; i < kf && i < static_cast<int>(row.size()); ++i)
      s += (i ? ", " : "") + h_.fields[static_cast<std::size_t>(i)].name + " " +
           ValueToText(row[static_cast<std::size_t>(i)]);
    return s;
  }

  // The old .PX is not trusted for records, but where it reads it tells how many records a
  // damaged block held.
  std::map<int, int> OldIndexCounts() {
    std::map<int, int> out;
    if (h_.key_fields == 0) return out;
    try {
      std::string px = fam_.Companion(env_, "PX");
      if (px.empty()) return out;
      auto f = env_.OpenForRead(px);
      TableHeader ph = TableHeader::Read(*f, px);
      for (const auto& e : ReadIndexLeaves(*f, ph, px)) out[e.block] = e.count;
    } catch (const Error&) {
    }
    return out;
  }

  Env& env_;
  RandomAccessFile& file_;
  const TableHeader& h_;
  const TableFamily& fam_;
  const ReadHeader& rh_;
  RecordCodec codec_;
  std::unique_ptr<BlobReader> blobs_;
  int blocks_ = 0;
  bool has_blobs_ = false;
  bool copies_ = false;
  std::array<bool, 256> back_{};  // bytes of text that are written back as themselves
  bool all_back_ = false;         // every byte but 0
  std::vector<int> widths_;       // FieldWidth of each field
  std::unique_ptr<RandomAccessFile> second_file_;
  std::vector<Loaded> loaded_;
  std::vector<int> order_;  // the data blocks in the order their records are taken
};

// What keeps the family from being whole, as the engine's own checks see it.
std::vector<std::string> FindFamilyDamage(Env& env, RandomAccessFile& file, const ReadHeader& rh,
                                          const TableFamily& fam) {
  std::vector<std::string> out;
  if (rh.damage) {
    out.push_back(*rh.damage);
    return out;
  }
  try {
    out = FindIncompleteness(env, file, rh.h, fam);
  } catch (const Error& e) {
    out.push_back(e.what());
  }
  if (!out.empty()) return out;
  try {
    for (const auto& c : CheckIndexes(env, fam.db))
      if (!c.ok)
        for (const auto& note : c.notes) out.push_back(c.index + " (" + c.file + "): " + note);
  } catch (const Error& e) {
    out.push_back(e.what());
  }
  for (const auto& s : StraySecondaryIndexes(env, fam.db)) out.push_back(s);
  for (const auto& y : FindOrphanSecondaryTrees(env, fam.db))
    out.push_back(y + ": an index tree without its index file");
  for (const auto& f : FindSecondaryFiles(env, fam.db))
    if (f.y_path.empty()) out.push_back(f.x_path + ": an index file without its tree (.Y)");
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string Stamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm = *std::localtime(&t);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// A new folder beside the table; never one that is there already.
std::string NewFolder(const std::string& dir, const std::string& name) {
  for (int i = 1;; ++i) {
    const std::string path = JoinPath(dir, i == 1 ? name : name + "-" + Num(i));
    std::error_code ec;
    if (std::filesystem::create_directory(FsPath(path), ec)) return path;
    if (ec) throw Error(Error::Kind::kIo, path + ": cannot create the folder: " + ec.message());
  }
}

// Keeps the damaged files in `kept` before the switch replaces or removes them. A file the
// switch replaces or removes gets a second name there (its bytes stay as they are, never copied,
// and no longer change once the switch has taken its old name); where the file system has no
// such names, and for the files that stay in the family, a copy.
void KeepFiles(Env& env, const TableFamily& fam, const std::vector<std::string>& names,
               const PendingSwitch& change, const std::string& kept) {
  for (const auto& name : names) {
    const std::string from = JoinPath(fam.dir, name);
    const std::string to = JoinPath(kept, name);
    if (!change.Touches(from) || !env.Link(from, to)) CopyFile(env, from, to);
  }
  env.SyncDirectory(kept);
}

// Removes a kept folder of a switch that was not made: the family still holds those files.
void DropKeptFolder(Env& env, const std::string& kept) {
  try {
    for (const auto& name : env.ListDirectory(kept)) env.Remove(JoinPath(kept, name));
    std::error_code ec;
    std::filesystem::remove(FsPath(kept), ec);
  } catch (const Error&) {
    // What is left are copies and second names of the family's own files.
  }
}

struct IndexToBuild {
  std::string name;  // as listed
  SecondaryDefinition definition;
  std::string refused;  // why it is not rebuilt, when it is not
  std::unique_ptr<SecondaryIndexStream> records;
};

// The index as creating it anew over the repaired table would define it: maintained, one
// direction for all its fields. Its number, for a named index, is given when it is written.
SecondaryDefinition NewDefinition(const SecondaryDefinition& old, std::string& refused,
                                  const TableHeader& h, const std::string& db) {
  SecondaryDefinition d;
  d.named = old.named;
  d.unique = old.unique;
  d.case_insensitive = old.case_insensitive;
  d.maintained = true;
  d.fields = old.fields;
  const bool descending =
      std::any_of(old.descending.begin(), old.descending.end(), [](bool x) { return x; });
  d.descending.assign(d.fields.size(), descending);
  if (d.named) {
    d.name = old.name;
  } else if (d.fields.size() != 1 || d.unique || d.case_insensitive || descending) {
    refused = db +
              ": an index without a name indexes one field, case-sensitive, ascending and not "
              "unique; give the index a name";
  } else {
    d.name = h.fields[static_cast<std::size_t>(d.fields[0])].name;
    d.number = d.fields[0] + 1;
  }
  return d;
}

}  // namespace

RepairReport Repair(Env& env, const std::string& db_path, const RepairOptions& options) {
  RepairReport report;
  auto say = [&](const std::string& s) { report.lines.push_back(s); };
  const TableFamily fam = TableFamily::Find(env, db_path);
  const std::string dir = fam.dir.empty() ? "." : fam.dir;
  const std::string how =
      ", so nothing was changed; make the table's files and their folder writable, then start "
      "again";
  if (!options.dry_run) {
    if (env.ReadOnly(dir))
      throw Error(Error::Kind::kReadOnly,
                  fam.db + ": the folder " + dir + " may not be written" + how);
    for (const auto& name : FamilyFiles(env, fam))
      if (env.ReadOnly(JoinPath(fam.dir, name)))
        throw Error(Error::Kind::kReadOnly, fam.db + ": the file " + name + " is read-only" + how);
  }
  std::unique_ptr<FileLock> lock = LockFamily(env, fam.db, !options.dry_run);
  auto file = env.OpenForRead(fam.db);
  const ReadHeader rh = ReadLenientHeader(*file, fam.db);
  const TableHeader& h = rh.h;
  if (h.Encrypted())
    throw Error(Error::Kind::kEncrypted, fam.db + ": the table is encrypted; it is not repaired");
  if (h.IsIndexLayout() ||
      (h.file_type != FileType::kKeyedDb && h.file_type != FileType::kUnkeyedDb))
    throw Error(Error::Kind::kInvalidArgument, fam.db + ": not a table (.DB) file");
  report.header_records = rh.stored_records;

  report.damage = FindFamilyDamage(env, *file, rh, fam);
  if (report.damage.empty()) {
    say("no damage found: " + fam.db + " is whole; nothing was changed");
    return report;
  }
  if (h.file_version < 5)
    throw Error(Error::Kind::kUnsupported,
                fam.db +
                    ": level 3 tables cannot be repaired by this engine (it writes level 4 "
                    "and later); nothing was changed");
  say("damage found in " + fam.db + ":");
  for (const auto& d : report.damage) say("  " + d);

  // Records. A keyed table's records come in key order along its chain, and mostly still do
  // from the runs of blocks the scanner takes; then a key met twice is met in a row. Where they
  // do not, they go through an external sort (with the block each came from). Either way a key
  // met twice is kept once, the first found, in bounded memory.
  Scanner scanner(env, *file, h, fam, rh);
  const KeyOrder key_order(h);
  const bool keyed = h.key_fields > 0;
  const std::size_t record_size = static_cast<std::size_t>(h.record_size);
  struct Previous {
    std::vector<std::uint8_t> record;  // the first record of the key last met
    int block = 0;
  };
  // True for a record whose key `p` holds already; reports it to `dropped` if given.
  // `order`, where known, is key_order.Compare of p's record and `rec`.
  auto repeated = [&](Previous& p, const std::uint8_t* rec, int block,
                      std::vector<std::string>* dropped, std::optional<int> order = {}) {
    if (!p.record.empty() && (order ? *order : key_order.Compare(p.record.data(), rec)) == 0) {
      if (dropped) {
        std::string key;
        for (int k = 0; k < h.key_fields; ++k)
          key += (k ? ", " : "") + ValueToText(scanner.DecodeField(rec, k));
        dropped->push_back("key (" + key + ") in block " + Num(block) +
                           ": kept the record in block " + Num(p.block));
      }
      return true;
    }
    p.record.assign(rec, rec + record_size);
    p.block = block;
    return false;
  };
  // The highest Autoinc number of the records kept: the new header numbers on from it (or from
  // where the old header had it, when it reads, so that numbers of deleted records are not given
  // out again).
  std::vector<int> autoinc_fields;
  for (std::size_t i = 0; i < h.fields.size(); ++i)
    if (h.fields[i].type == FieldType::kAutoinc) autoinc_fields.push_back(static_cast<int>(i));
  std::uint32_t autoinc = rh.damage ? 0 : rh.h.autoinc;
  auto number_of = [&](const std::uint8_t* rec) {
    for (int i : autoinc_fields)
      if (auto n = scanner.DecodeField(rec, i); auto* v = std::get_if<std::int32_t>(&n))
        if (*v > 0) autoinc = std::max(autoinc, static_cast<std::uint32_t>(*v));
  };
  bool in_order = true;
  std::uint64_t distinct = 0;
  Previous previous;
  Recovered found = scanner.Run([&](const std::uint8_t* rec, int block) {
    if (!keyed) {
      number_of(rec);
      return;
    }
    if (!in_order) return;
    const int order = previous.record.empty() ? -1 : key_order.Compare(previous.record.data(), rec);
    if (order > 0) {
      in_order = false;
      report.duplicates_dropped.clear();
      return;
    }
    if (!repeated(previous, rec, block, &report.duplicates_dropped, order)) {
      ++distinct;
      number_of(rec);
    }
  });
  // Out of key order, the records kept are those of the sort below.
  if (keyed && !in_order) autoinc = rh.damage ? 0 : rh.h.autoinc;
  const std::uint64_t raw_found = found.records;
  if (!keyed) distinct = raw_found;
  std::unique_ptr<ExternalSorter> sorted;
  // A dry run writes nothing, not even sort runs: records out of key order are sorted in memory
  // where they fit a sort run, and their duplicates left uncounted where they do not.
  const std::size_t entry_size = record_size + 4;
  bool duplicates_unknown = false;
  if (keyed && !in_order && options.dry_run) {
    report.duplicates_dropped.clear();
    if (raw_found > SortRunBytes() / entry_size) {
      duplicates_unknown = true;
      distinct = raw_found;
    } else {
      std::vector<std::uint8_t> entries;
      entries.reserve(static_cast<std::size_t>(raw_found) * entry_size);
      scanner.Replay([&](const std::uint8_t* rec, int block, const Row&) {
        entries.insert(entries.end(), rec, rec + record_size);
        std::uint8_t b[4];
        PutLe32(b, static_cast<std::uint32_t>(block));
        entries.insert(entries.end(), b, b + 4);
      });
      std::vector<std::uint32_t> order(entries.size() / entry_size);
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
      const std::uint8_t* base = entries.data();
      std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        return key_order.Compare(base + x * entry_size, base + y * entry_size) < 0;
      });
      distinct = 0;
      Previous p;
      for (std::uint32_t i : order) {
        const std::uint8_t* r = base + i * entry_size;
        if (!repeated(p, r, static_cast<int>(GetLe32(r + record_size)), &report.duplicates_dropped))
          ++distinct;
      }
    }
  } else if (keyed && !in_order) {
    std::vector<std::uint8_t> entry(entry_size);
    sorted = std::make_unique<ExternalSorter>(
        SortScratch{&env, fam.db}, entry.size(),
        [&key_order](const std::uint8_t* x, const std::uint8_t* y) {
          return key_order.Compare(x, y) < 0;
        });
    scanner.Replay([&](const std::uint8_t* rec, int block, const Row&) {
      std::copy(rec, rec + record_size, entry.begin());
      PutLe32(entry.data() + record_size, static_cast<std::uint32_t>(block));
      sorted->Add(entry.data());
    });
    sorted->Finish();
    distinct = 0;
    Previous p;
    auto pass = sorted->Read();
    for (const std::uint8_t* r = pass->Next(); r; r = pass->Next())
      if (!repeated(p, r, static_cast<int>(GetLe32(r + record_size)), &report.duplicates_dropped)) {
        ++distinct;
        number_of(r);
      }
  }
  report.records_found = distinct;
  report.duplicates_unknown = duplicates_unknown;
  report.records_lost = found.lost_known;
  // The header's count alone may be what is wrong; with the old .PX agreeing it is trusted, and
  // records it counts that no block gave up were lost where the damage does not show.
  const bool count_confirmed = !rh.damage && found.old_index_total == report.header_records;
  if ((found.lost_unknown || count_confirmed) &&
      report.header_records > report.records_found + found.lost_known) {
    const std::uint64_t unseen = report.header_records - report.records_found - found.lost_known;
    report.records_lost = report.header_records - report.records_found;
    if (count_confirmed)
      found.lost.push_back(Num(static_cast<long long>(unseen)) +
                           " records that the header and the old primary index count are in no "
                           "block that reads (overwritten)");
  }
  report.records_expected = report.records_found + report.records_lost;
  report.lost = found.lost;
  report.blobs_lost = found.blobs_lost;

  say("header's record count: " + Num(report.header_records));
  say("blocks examined: " + Num(found.blocks) + " (" + Num(found.chain_blocks) +
      " reached along the chain, " + Num(found.other_blocks) + " more found outside it)");
  say("records found: " + Num(static_cast<long long>(raw_found)));
  for (const auto& l : report.lost) say("lost: " + l);
  for (const auto& d : report.duplicates_dropped) say("duplicate key dropped: " + d);
  for (const auto& b : report.blobs_lost) say("blob value lost: " + b);

  // Secondary indexes: every definition that still reads.
  std::vector<IndexToBuild> indexes;
  std::vector<std::string> set_aside;  // orphans and index files that are no index of the table
  for (const auto& files : FindSecondaryFiles(env, fam.db)) {
    try {
      FoundSecondaryIndex ix = ReadSecondaryIndex(env, files, h);
      IndexToBuild b;
      b.name = ToIndexDef(ix.definition, h).name;
      b.definition = NewDefinition(ix.definition, b.refused, h, fam.db);
      indexes.push_back(std::move(b));
    } catch (const Error& e) {
      report.indexes_lost.push_back(BaseName(files.x_path) + ": " + e.what() +
                                    "; its definition is lost, so it is not rebuilt");
    }
    if (files.y_path.empty()) set_aside.push_back(files.x_path);
  }
  for (const auto& y : FindOrphanSecondaryTrees(env, fam.db)) {
    set_aside.push_back(y);
    report.indexes_lost.push_back(BaseName(y) +
                                  ": an index tree without its index file; the index's "
                                  "definition is lost, so it is not rebuilt");
  }
  for (const auto& p : set_aside) report.files_set_aside.push_back(BaseName(p));

  auto finish = [&](bool changed) {
    report.changed = changed;
    const bool loss = report.records_lost > 0 || found.lost_unknown ||
                      !report.duplicates_dropped.empty() || !report.blobs_lost.empty() ||
                      !report.indexes_lost.empty();
    report.outcome =
        loss ? RepairReport::Outcome::kRepairedWithLoss : RepairReport::Outcome::kRepaired;
    say(std::string(duplicates_unknown ? "would recover up to " : "recovered ") +
        Num(static_cast<long long>(report.records_found)) + " of " +
        Num(static_cast<long long>(report.records_expected)) + " records" +
        (report.header_records != report.records_expected
             ? " (the header counted " + Num(report.header_records) + ")"
             : std::string()));
    say("records lost: " + Num(static_cast<long long>(report.records_lost)) +
        (found.lost_unknown && report.records_lost == 0 ? " known, more in damaged blocks"
                                                        : std::string()));
    say("blob values lost: " + Num(static_cast<long long>(report.blobs_lost.size())));
    if (duplicates_unknown)
      say("duplicate keys dropped: not counted: the records are out of key order and too many to "
          "sort in memory, and a dry run writes no sort files; up to " +
          Num(static_cast<long long>(report.records_found)) +
          " records, fewer where keys repeat (a repair drops and lists each)");
    else
      say("duplicate keys dropped: " +
          Num(static_cast<long long>(report.duplicates_dropped.size())));
    for (const auto& l : report.indexes_lost) say("index lost: " + l);
    for (const auto& s : report.files_set_aside)
      say(std::string(changed ? "moved to the kept folder: " : "would move to the kept folder: ") +
          s);
    std::vector<std::string> rebuilt;
    if (h.key_fields > 0) rebuilt.push_back("primary");
    if (changed)
      rebuilt.insert(rebuilt.end(), report.indexes_rebuilt.begin(), report.indexes_rebuilt.end());
    else
      for (const auto& i : indexes) rebuilt.push_back(i.name);
    std::string list;
    for (const auto& i : rebuilt) list += (list.empty() ? "" : ", ") + i;
    say(std::string(changed ? "indexes rebuilt: " : "indexes to rebuild: ") +
        (list.empty() ? "none" : list));
    if (changed)
      say("the damaged files are kept in " + report.kept_dir);
    else
      say("dry run: nothing was changed");
  };
  if (options.dry_run) {
    finish(false);
    return report;
  }

  // The new family, written by the engine's own writers one row at a time under the temporary
  // names of one switch; every secondary index is sorted from the records as they go into the
  // .DB. Autoinc fields go in as Long (the same bytes), as the records keep their numbers; the
  // .DB's header calls them Autoinc again.
  TableSpec spec;
  spec.fields = h.fields;
  for (auto& f : spec.fields) {
    f.name = NameToUtf8(EffectiveCodePage(h), f.name);
    if (f.type == FieldType::kAutoinc) f.type = FieldType::kLong;
  }
  spec.key_field_count = h.key_fields;
  spec.block_size = h.BlockSize();
  spec.file_version = h.file_version;
  spec.code_page = EffectiveCodePage(h);
  spec.sort_order_name = h.sort_order_name.empty() ? "ascii" : h.sort_order_name;
  PendingSwitch change(env, fam.db);
  std::string db_temp;
  {
    NewTableFiles files(env, change, fam.db, spec, static_cast<std::uint32_t>(distinct),
                        [&](TableHeader& nh) {
                          if (autoinc_fields.empty()) return;
                          for (int i : autoinc_fields)
                            nh.fields[static_cast<std::size_t>(i)].type = FieldType::kAutoinc;
                          nh.autoinc = std::max(autoinc, nh.autoinc);
                        });
    // Sorts that fill side by side share the memory of one.
    std::size_t building = 0;
    for (const auto& ix : indexes) building += ix.refused.empty() ? 1 : 0;
    const std::size_t run_bytes = KeySortRunBytes() / std::max<std::size_t>(building, 1);
    for (auto& ix : indexes) {
      if (!ix.refused.empty()) continue;
      try {
        ix.records =
            SecondaryIndexStream::Start(env, files.db_header(), ix.definition, fam.db, run_bytes);
      } catch (const Error& e) {
        ix.refused = e.what();
      }
    }
    files.WatchBlocks([&indexes](int block, const std::uint8_t* records, int count) {
      for (auto& ix : indexes) {
        if (!ix.records) continue;
        try {
          ix.records->AddBlock(block, records, count);
        } catch (const Error& e) {
          ix.refused = e.what();
          ix.records.reset();
        }
      }
    });
    // Records as the engine writes them go in as they are: no row to decode and encode again.
    const bool copy = scanner.RecordsCopy();
    Previous p;
    if (sorted) {
      Row row;
      auto pass = sorted->Read();
      for (const std::uint8_t* r = pass->Next(); r; r = pass->Next()) {
        if (repeated(p, r, 0, nullptr)) continue;
        if (copy) {
          files.AddRecord(r);
          continue;
        }
        scanner.DecodeRow(r, row);
        files.Add(row);
      }
    } else {
      // In key order already: the first pass reported every key it met twice; none, none to drop.
      const bool repeats = keyed && !report.duplicates_dropped.empty();
      scanner.Replay(
          [&](const std::uint8_t* rec, int block, const Row& row) {
            if (repeats && repeated(p, rec, block, nullptr)) return;
            if (copy)
              files.AddRecord(rec);
            else
              files.Add(row);
          },
          copy);
    }
    files.Finish();
    db_temp = files.db_temp();
  }
  sorted.reset();  // its memory and run files, before the indexes' last runs are sorted
  for (auto& ix : indexes) {
    if (!ix.records) continue;
    try {
      ix.records->Finish();
    } catch (const Error& e) {
      ix.refused = e.what();
      ix.records.reset();
    }
  }

  // Each index goes into the switch once it is written whole: one the records refuse (a value
  // twice in a unique index, an order not known) leaves only scratch files, and is lost.
  TableHeader new_h;
  {
    auto f = env.OpenForRead(db_temp);
    new_h = TableHeader::Read(*f, db_temp);
  }
  const bool lower = LowerCaseExtension(fam.db);
  int named = 0;
  for (auto& ix : indexes) {
    if (!ix.records) {
      if (!ix.refused.empty())
        report.indexes_lost.push_back(ix.name + ": cannot be rebuilt: " + ix.refused);
      continue;
    }
    SecondaryFileKind kind;
    kind.named = ix.definition.named;
    kind.number = kind.named ? named : ix.definition.number;
    ix.definition.number = kind.number;
    SecondaryFileKind tree = kind;
    tree.tree = true;
    const std::string x_ext = SecondaryExtension(kind, lower);
    const std::string y_ext = SecondaryExtension(tree, lower);
    SecondaryWriteInput in;
    in.db = &new_h;
    in.definition = &ix.definition;
    in.builder = ix.records.get();
    in.x_name = fam.stem + x_ext;
    in.y_name = fam.stem + y_ext;
    const SortScratch scratch{&env, fam.db};
    const std::string x_scratch = NewScratchPath(scratch);
    const std::string y_scratch = NewScratchPath(scratch);
    try {
      WriteSecondaryFiles(env, in, x_scratch, y_scratch);
    } catch (const Error& e) {
      for (const auto& path : {x_scratch, y_scratch})
        if (env.FileExists(path)) env.Remove(path);
      report.indexes_lost.push_back(ix.name + ": cannot be rebuilt: " + std::string(e.what()));
      ix.records.reset();
      continue;
    }
    ix.records.reset();
    env.Rename(x_scratch, change.TempFor(fam.CompanionPath(env, x_ext.substr(1))));
    env.Rename(y_scratch, change.TempFor(fam.CompanionPath(env, y_ext.substr(1))));
    report.indexes_rebuilt.push_back(ix.name);
    if (kind.named) ++named;
  }

  // What the new family does not hold goes; display settings and validity checks stay.
  const std::vector<std::string> old_files = FamilyFiles(env, fam);
  for (const auto& name : old_files) {
    const std::string path = JoinPath(fam.dir, name);
    const std::string ext = Lower(Extension(name));
    const bool companion = ext == "px" || ext == "mb" || ParseSecondaryExtension("." + ext);
    if (companion && !change.Touches(path)) change.Remove(path);
  }
  // The damaged files, byte for byte, before anything of the family changes.
  report.kept_dir = NewFolder(fam.dir, fam.stem + "-damaged-" + Stamp());
  try {
    KeepFiles(env, fam, old_files, change, report.kept_dir);
    change.Commit(lock);
  } catch (...) {
    if (!change.committed()) DropKeptFolder(env, report.kept_dir);
    throw;
  }
  finish(true);
  return report;
}

}  // namespace pdx
