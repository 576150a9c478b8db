#include "pdx/journal/rollback_journal.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pdx/error.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/journal/write_order.h"
#include "pdx/warning.h"

namespace pdx {
namespace {

constexpr const char* kSuffix = ".pdxrollback";
// Version 2 ties the journal to the generation of the files it was written for (their heads);
// version 3 adds the head bytes a change passes through on its way (a link to a copy), which a
// crash may leave too. A version 2 journal, from the version before, is still rolled back.
constexpr std::uint8_t kMagic[8] = {'P', 'D', 'X', 'R', 'O', 'L', 'L', '3'};
constexpr std::uint8_t kMagic2[8] = {'P', 'D', 'X', 'R', 'O', 'L', 'L', '2'};
constexpr std::size_t kMagicStem = 7;  // "PDXROLL": any version of this journal
// The first bytes of each file (every Paradox header fits) are kept as they were and as the
// change leaves them; a crash leaves each of these bytes one or the other, and anything else is
// another generation of the table.
constexpr std::uint64_t kHeadBytes = 4096;
// Beyond the pre-images themselves a journal holds a few bytes per file and range.
constexpr std::uint64_t kSlack = 1u << 20;

std::uint64_t Checksum(const std::uint8_t* p, std::size_t n) {
  std::uint64_t h = 14695981039346656037ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

void Put(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// A file of the family `base`: `<base>.<ext>`, and not one of the change machinery's own.
bool FamilyMember(const std::string& name, const std::string& base) {
  std::string l = Lower(name);
  std::string prefix = Lower(base) + ".";
  if (l.size() <= prefix.size() || l.rfind(prefix, 0) != 0) return false;
  std::string ext = l.substr(prefix.size());
  return ext.find_first_of("./\\:") == std::string::npos && ext != "pdxjournal" &&
         ext != "pdxnew" && ext != kSuffix + 1;
}

std::string JournalPath(Env& env, const std::string& dir, const std::string& base) {
  std::string want = Lower(base + kSuffix);
  for (const auto& name : env.ListDirectory(dir))
    if (Lower(name) == want) return JoinPath(dir, name);
  return {};
}

struct Region {
  std::uint64_t offset = 0;
  std::vector<std::uint8_t> bytes;
};
struct FileImage {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t new_size = 0;
  std::vector<std::uint8_t> head;      // the first bytes before the change
  std::vector<std::uint8_t> new_head;  // and after it
  std::vector<Region> passing;         // head bytes on the way from one to the other
  std::vector<Region> regions;
};

std::vector<std::uint8_t> Serialize(const std::vector<FileImage>& files) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 8);
  Put(out, files.size(), 4);
  for (const auto& f : files) {
    Put(out, f.name.size(), 2);
    out.insert(out.end(), f.name.begin(), f.name.end());
    Put(out, f.size, 8);
    Put(out, f.new_size, 8);
    Put(out, f.head.size(), 4);
    out.insert(out.end(), f.head.begin(), f.head.end());
    Put(out, f.new_head.size(), 4);
    out.insert(out.end(), f.new_head.begin(), f.new_head.end());
    Put(out, f.passing.size(), 4);
    for (const auto& r : f.passing) {
      Put(out, r.offset, 8);
      Put(out, r.bytes.size(), 4);
      out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
    Put(out, f.regions.size(), 4);
    for (const auto& r : f.regions) {
      Put(out, r.offset, 8);
      Put(out, r.bytes.size(), 4);
      out.insert(out.end(), r.bytes.begin(), r.bytes.end());
    }
  }
  Put(out, Checksum(out.data(), out.size()), 8);
  return out;
}

enum class Parsed { kWhole, kTorn };

const char* const kRefused =
    ", so nothing was done with it; move it out of the table's directory to open the table as it "
    "is now, then check the table (pdxinfo --check)";

// kTorn for a journal whose writer never finished it: empty, zeros, or a checksum that does not
// match. A journal this engine cannot have written (another format or version) throws kCorrupt.
Parsed Parse(const std::vector<std::uint8_t>& d, std::vector<FileImage>& files,
             const std::string& path) {
  const bool zeros = std::all_of(d.begin(), d.end(), [](std::uint8_t b) { return b == 0; });
  const std::size_t lead = std::min<std::size_t>(d.size(), 8);
  const bool version2 = d.size() >= 8 && std::memcmp(d.data(), kMagic2, 8) == 0;
  if (zeros || version2 || std::memcmp(d.data(), kMagic, lead) == 0) {
    if (d.size() < 28) return Parsed::kTorn;
  } else if (d.size() >= 8 && std::memcmp(d.data(), kMagic, kMagicStem) == 0) {
    throw Error(Error::Kind::kCorrupt,
                path + ": a rollback journal of another version of this engine, which cannot " +
                    "tell whether it belongs to the table as it is now" + kRefused);
  } else {
    throw Error(Error::Kind::kCorrupt,
                path + ": not a rollback journal of this engine" + std::string(kRefused));
  }
  std::uint64_t sum = 0;
  for (int i = 0; i < 8; ++i) sum |= static_cast<std::uint64_t>(d[d.size() - 8 + i]) << (8 * i);
  if (sum != Checksum(d.data(), d.size() - 8)) return Parsed::kTorn;
  const std::size_t end = d.size() - 8;
  std::size_t at = 8;
  auto get = [&](int bytes) {
    if (end - at < static_cast<std::size_t>(bytes))
      throw Error(Error::Kind::kCorrupt, path + ": the rollback journal ends inside an entry");
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= static_cast<std::uint64_t>(d[at + i]) << (8 * i);
    at += static_cast<std::size_t>(bytes);
    return v;
  };
  auto take = [&](std::uint64_t n) {
    if (end - at < n)
      throw Error(Error::Kind::kCorrupt, path + ": the rollback journal ends inside an entry");
    std::vector<std::uint8_t> v(d.begin() + static_cast<std::ptrdiff_t>(at),
                                d.begin() + static_cast<std::ptrdiff_t>(at + n));
    at += static_cast<std::size_t>(n);
    return v;
  };
  for (std::uint64_t n = get(4); n > 0; --n) {
    FileImage f;
    auto name = take(get(2));
    f.name.assign(name.begin(), name.end());
    f.size = get(8);
    f.new_size = get(8);
    f.head = take(get(4));
    f.new_head = take(get(4));
    if (f.head.size() > std::min(f.size, kHeadBytes) ||
        f.new_head.size() > std::min(f.new_size, kHeadBytes))
      throw Error(Error::Kind::kCorrupt, path +
                                             ": the rollback journal keeps more of the head of " +
                                             f.name + " than the file has");
    for (std::uint64_t k = version2 ? 0 : get(4); k > 0; --k) {
      Region r;
      r.offset = get(8);
      r.bytes = take(get(4));
      if (r.offset + r.bytes.size() > f.head.size())
        throw Error(Error::Kind::kCorrupt, path + ": the rollback journal holds head bytes of " +
                                               f.name + " beyond the head it keeps");
      f.passing.push_back(std::move(r));
    }
    for (std::uint64_t k = get(4); k > 0; --k) {
      Region r;
      r.offset = get(8);
      r.bytes = take(get(4));
      if (r.offset + r.bytes.size() > f.size)
        throw Error(Error::Kind::kCorrupt, path + ": the rollback journal holds bytes of " +
                                               f.name + " beyond the size it gives that file");
      f.regions.push_back(std::move(r));
    }
    files.push_back(std::move(f));
  }
  if (at != end)
    throw Error(Error::Kind::kCorrupt, path + ": the rollback journal has bytes after its end");
  return Parsed::kWhole;
}

// Of a Paradox file, the header: its blocks may pass through interim states (write_order.h)
// that are neither before nor after. A .MB's header block is only ever written whole.
bool IsBlobFile(const std::string& name) {
  const std::string l = Lower(name);
  return l.size() >= 3 && l.compare(l.size() - 3, 3, ".mb") == 0;
}

std::size_t HeadLength(const std::string& name, const std::vector<std::uint8_t>& head) {
  if (IsBlobFile(name)) return head.size();
  if (head.size() < 4) return head.size();
  const std::size_t header = static_cast<std::size_t>(head[2]) | static_cast<std::size_t>(head[3])
                                                                     << 8;
  return header >= 0x58 ? std::min(header, head.size()) : head.size();
}

// A change in place never alters what makes a Paradox file the file it is: record and header
// size, file type, field count, family byte, level. A journal whose images differ there was not
// written by one.
bool KeepsIdentity(const FileImage& f) {
  if (IsBlobFile(f.name)) return true;
  static constexpr std::size_t kIdentity[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x21, 0x2E, 0x39};
  if (f.head.size() <= 0x39 || f.new_head.size() <= 0x39) return true;
  return std::all_of(std::begin(kIdentity), std::end(kIdentity),
                     [&](std::size_t k) { return f.head[k] == f.new_head[k]; });
}

// Empty when `file` is as the journal's change can have left it: each of its first bytes as
// before or as after the change, its size between the two. Otherwise what differs.
std::string OtherGeneration(RandomAccessFile& file, const FileImage& f) {
  const std::uint64_t size = file.Size();
  if (size < std::min(f.size, f.new_size) || size > std::max(f.size, f.new_size))
    return "it has " + std::to_string(size) + " bytes, the interrupted change found " +
           std::to_string(f.size) + " and was to leave " + std::to_string(f.new_size);
  std::vector<std::uint8_t> now(f.head.size());
  now.resize(file.Read(0, now.size(), now.data()));
  for (std::size_t i = 0; i < f.head.size(); ++i) {
    const bool before = i < now.size() && now[i] == f.head[i];
    const bool after = i < f.new_head.size() ? i < now.size() && now[i] == f.new_head[i]
                                             : i >= now.size() && f.new_size <= i;
    const bool passing =
        i < now.size() && std::any_of(f.passing.begin(), f.passing.end(), [&](const Region& r) {
          return i >= r.offset && i - r.offset < r.bytes.size() && r.bytes[i - r.offset] == now[i];
        });
    if (!before && !after && !passing)
      return "its byte at offset " + std::to_string(i) +
             " is neither what the interrupted change found nor what it wrote";
  }
  return {};
}

// Puts every pre-image back and each file at its old size, then flushes it.
void Restore(Env& env, const std::string& dir, const std::vector<FileImage>& files) {
  for (const auto& f : files) {
    auto file = env.OpenForUpdate(JoinPath(dir, f.name));
    for (const auto& r : f.regions) file->Write(r.offset, r.bytes.data(), r.bytes.size());
    if (file->Size() != f.size) file->Truncate(f.size);
    file->Sync();
  }
}

void RemoveIfExists(Env& env, const std::string& path) {
  if (!env.FileExists(path)) return;
  try {
    env.Remove(path);
  } catch (const Error& e) {
    if (e.kind() != Error::Kind::kNotFound) throw;
  }
}

}  // namespace

InPlaceChange::InPlaceChange(Env& env, std::string db_path)
    : env_(env), dir_(DirName(db_path)), base_(Stem(BaseName(db_path))) {}

void InPlaceChange::Open(const std::string& path) {
  std::string name = BaseName(path);
  if (!FamilyMember(name, base_))
    throw Error(Error::Kind::kInvalidArgument, path + ": not a file of the table " + base_);
  auto& p = files_[name];
  if (!p.file) p.file = env_.OpenForUpdate(JoinPath(dir_, name));
}

void InPlaceChange::Write(const std::string& path, std::uint64_t offset,
                          std::vector<std::uint8_t> bytes, int step) {
  auto it = files_.find(BaseName(path));
  if (it == files_.end() || !it->second.file)
    throw Error(Error::Kind::kInvalidArgument, path + ": written in place without being opened");
  it->second.writes[offset] = std::move(bytes);
  it->second.steps[offset] = step;
}

void InPlaceChange::Interim(const std::string& path, std::uint64_t offset,
                            std::vector<std::uint8_t> bytes, int step) {
  auto it = files_.find(BaseName(path));
  if (it == files_.end() || !it->second.file)
    throw Error(Error::Kind::kInvalidArgument, path + ": written in place without being opened");
  it->second.interim.emplace(offset, std::pair{step, std::move(bytes)});
}

void InPlaceChange::Resize(const std::string& path, std::uint64_t size) {
  auto it = files_.find(BaseName(path));
  if (it == files_.end() || !it->second.file)
    throw Error(Error::Kind::kInvalidArgument, path + ": resized without being opened");
  it->second.new_size = static_cast<std::int64_t>(size);
}

bool InPlaceChange::Empty() const {
  return std::all_of(files_.begin(), files_.end(), [](const auto& f) {
    return f.second.writes.empty() && f.second.new_size < 0;
  });
}

void InPlaceChange::Commit() {
  if (Empty()) return;
  std::vector<FileImage> images;
  for (auto& entry : files_) {
    // Not structured bindings: the lambda below captures them, which older compilers refuse.
    const std::string& name = entry.first;
    Pending& p = entry.second;
    FileImage f;
    f.name = name;
    f.size = p.file->Size();
    auto keep = [&](std::uint64_t from, std::uint64_t to) {
      to = std::min(to, f.size);
      if (from >= to) return;
      Region r;
      r.offset = from;
      r.bytes.resize(static_cast<std::size_t>(to - from));
      if (p.file->Read(from, r.bytes.size(), r.bytes.data()) != r.bytes.size())
        throw Error(Error::Kind::kIo, JoinPath(dir_, name) + ": the file shrank while changed");
      f.regions.push_back(std::move(r));
    };
    for (const auto& [offset, bytes] : p.writes) keep(offset, offset + bytes.size());
    if (p.new_size >= 0) keep(static_cast<std::uint64_t>(p.new_size), f.size);
    f.head.resize(static_cast<std::size_t>(std::min(f.size, kHeadBytes)));
    if (p.file->Read(0, f.head.size(), f.head.data()) != f.head.size())
      throw Error(Error::Kind::kIo, JoinPath(dir_, name) + ": the file shrank while changed");
    f.head.resize(HeadLength(name, f.head));
    f.new_size = f.size;
    for (const auto& [offset, bytes] : p.writes)
      f.new_size = std::max(f.new_size, offset + bytes.size());
    if (p.new_size >= 0) f.new_size = static_cast<std::uint64_t>(p.new_size);
    // A copy written past the end on the way grows the file for a while: a crash may leave it so.
    for (const auto& [offset, w] : p.interim)
      f.new_size = std::max(f.new_size, offset + w.second.size());
    f.new_head = f.head;
    f.new_head.resize(static_cast<std::size_t>(std::min<std::uint64_t>(f.new_size, f.head.size())));
    for (const auto& [offset, bytes] : p.writes)
      for (std::size_t i = 0; i < bytes.size() && offset + i < f.new_head.size(); ++i)
        f.new_head[static_cast<std::size_t>(offset + i)] = bytes[i];
    for (const auto& [offset, w] : p.interim) {
      if (offset >= f.head.size()) continue;
      const auto n = std::min<std::uint64_t>(w.second.size(), f.head.size() - offset);
      f.passing.push_back(
          {offset, {w.second.begin(), w.second.begin() + static_cast<std::ptrdiff_t>(n)}});
    }
    images.push_back(std::move(f));
  }
  const std::string journal = JoinPath(dir_, base_ + kSuffix);
  {
    auto text = Serialize(images);
    auto f = env_.Create(journal);
    f->Append(text.data(), text.size());
    f->Sync();
    f->Close();
  }
  env_.SyncDirectory(dir_);
  // Nobody else can hold it: rolling a journal back needs the table's exclusive lock, ours.
  auto journal_lock = env_.Lock(journal, true);
  try {
    // A reader that ignores the journal sees every prefix of these writes (write_order.h).
    std::vector<StagedWrite> order;
    for (const auto& [name, p] : files_) {
      for (const auto& [offset, w] : p.interim) {
        auto final_write = p.writes.find(offset);
        const bool cut_off = p.new_size >= 0 && offset >= static_cast<std::uint64_t>(p.new_size);
        if (!cut_off &&
            (final_write == p.writes.end() || final_write->second.size() < w.second.size()))
          throw Error(Error::Kind::kInvalidArgument,
                      JoinPath(dir_, name) + ": an interim write that no write covers");
        order.push_back({name, w.first, offset, &w.second});
      }
      for (const auto& [offset, bytes] : p.writes)
        order.push_back({name, p.steps.at(offset), offset, &bytes});
    }
    SortWrites(order);
    // A reader sees a later group only over the earlier ones: without a flush between them a
    // power loss may keep any mix of their pages.
    for (std::size_t i = 0; i < order.size(); ++i) {
      const StagedWrite& w = order[i];
      if (i > 0 && (order[i - 1].file != w.file || order[i - 1].step != w.step))
        files_.at(order[i - 1].file).file->Sync();
      files_.at(w.file).file->Write(w.offset, w.bytes->data(), w.bytes->size());
    }
    for (auto& [name, p] : files_) {
      if (p.new_size >= 0 && p.file->Size() != static_cast<std::uint64_t>(p.new_size))
        p.file->Truncate(static_cast<std::uint64_t>(p.new_size));
      p.file->Sync();
    }
  } catch (...) {
    try {
      Restore(env_, dir_, images);
      journal_lock.reset();
      RemoveIfExists(env_, journal);
      env_.SyncDirectory(dir_);
    } catch (const Error&) {
      // The journal stays; the next open rolls it back.
    }
    throw;
  }
  // Some platforms cannot remove a file held open: the lock goes first. The removal is the
  // moment the change is made: a failure to flush the directory after it does not undo it.
  journal_lock.reset();
  env_.Remove(journal);
  try {
    env_.SyncDirectory(dir_);
  } catch (const Error&) {
  }
}

bool RollbackLeftOver(Env& env, const std::string& db_path) {
  return !JournalPath(env, DirName(db_path), Stem(BaseName(db_path))).empty();
}

bool RollBackFamily(Env& env, const std::string& db_path) {
  const std::string dir = DirName(db_path);
  const std::string base = Stem(BaseName(db_path));
  const std::string journal = JournalPath(env, dir, base);
  if (journal.empty()) return true;
  std::unique_ptr<FileLock> journal_lock;
  try {
    journal_lock = env.Lock(journal, true);
  } catch (const Error& e) {
    if (e.kind() == Error::Kind::kInUse) return false;  // its writer is at it
    // Gone since it was listed: settled by someone else. A failed look is no answer.
    if (e.kind() == Error::Kind::kNotFound && !env.FileExists(journal)) return true;
    throw;
  }
  const std::string refused =
      ", so it was not written by a change to this table and nothing was done with it; move it "
      "out of the table's directory to open the table";
  std::uint64_t family = 0;
  for (const auto& name : env.ListDirectory(dir)) {
    if (!FamilyMember(name, base)) continue;
    auto f = env.OpenForRead(JoinPath(dir, name));
    family += f->Size();
  }
  std::vector<std::uint8_t> bytes;
  {
    auto f = env.OpenForRead(journal);
    std::uint64_t n = f->Size();
    if (n > family + kSlack)
      throw Error(Error::Kind::kCorrupt, journal + ": " + std::to_string(n) +
                                             " bytes is more than the pre-images of the whole "
                                             "table family could take" +
                                             refused);
    bytes.resize(static_cast<std::size_t>(n));
    bytes.resize(f->Read(0, bytes.size(), bytes.data()));
  }
  std::vector<FileImage> files;
  if (Parse(bytes, files, journal) == Parsed::kWhole) {
    for (const auto& f : files) {
      if (!FamilyMember(f.name, base))
        throw Error(Error::Kind::kCorrupt, journal + ": names \"" + f.name +
                                               "\", which is not a file of the table " + base +
                                               refused);
      if (!env.FileExists(JoinPath(dir, f.name)))
        throw Error(Error::Kind::kCorrupt, journal + ": names \"" + f.name +
                                               "\", which is not there to roll back" + refused);
      if (!KeepsIdentity(f))
        throw Error(Error::Kind::kCorrupt,
                    journal + ": would change the layout or family of " + f.name +
                        ", which no change in place does, so it was not rolled back" + kRefused);
      for (const auto& r : f.regions)
        for (std::size_t i = 0; i < r.bytes.size() && r.offset + i < f.head.size(); ++i)
          if (r.bytes[i] != f.head[static_cast<std::size_t>(r.offset + i)])
            throw Error(Error::Kind::kCorrupt,
                        journal + ": its pre-image of " + f.name + " at offset " +
                            std::to_string(r.offset + i) +
                            " differs from the file's head it keeps, so it was not rolled back" +
                            kRefused);
      // Rolled back onto another generation of the table (one made since, or changed by a
      // program that does not know this journal) the pre-images would corrupt it.
      std::string other = OtherGeneration(*env.OpenForRead(JoinPath(dir, f.name)), f);
      if (!other.empty())
        throw Error(Error::Kind::kCorrupt, journal + ": was written for another state of " +
                                               f.name + " (" + other +
                                               "), so it was not rolled back" + kRefused);
    }
    Restore(env, dir, files);
  } else {
    Warn(journal +
         ": discarded an incomplete rollback journal; the change it was begun for "
         "had not touched the table");
  }
  journal_lock.reset();
  RemoveIfExists(env, journal);
  env.SyncDirectory(dir);
  return true;
}

}  // namespace pdx
