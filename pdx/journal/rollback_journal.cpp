#include "pdx/journal/rollback_journal.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "pdx/error.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/journal/write_order.h"

namespace pdx {
namespace {

constexpr const char* kSuffix = ".pdxrollback";
constexpr std::uint8_t kMagic[8] = {'P', 'D', 'X', 'R', 'O', 'L', 'L', '1'};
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
  std::vector<Region> regions;
};

std::vector<std::uint8_t> Serialize(const std::vector<FileImage>& files) {
  std::vector<std::uint8_t> out(kMagic, kMagic + 8);
  Put(out, files.size(), 4);
  for (const auto& f : files) {
    Put(out, f.name.size(), 2);
    out.insert(out.end(), f.name.begin(), f.name.end());
    Put(out, f.size, 8);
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

// False for a torn or foreign-format journal: one whose writer never finished it.
bool Parse(const std::vector<std::uint8_t>& d, std::vector<FileImage>& files,
           const std::string& path) {
  if (d.size() < 20 || std::memcmp(d.data(), kMagic, 8) != 0) return false;
  std::uint64_t sum = 0;
  for (int i = 0; i < 8; ++i) sum |= static_cast<std::uint64_t>(d[d.size() - 8 + i]) << (8 * i);
  if (sum != Checksum(d.data(), d.size() - 8)) return false;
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
  return true;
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
  it->second.interim[offset] = {step, std::move(bytes)};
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
        if (final_write == p.writes.end() || final_write->second.size() < w.second.size())
          throw Error(Error::Kind::kInvalidArgument,
                      JoinPath(dir_, name) + ": an interim write that no write covers");
        order.push_back({name, w.first, offset, &w.second});
      }
      for (const auto& [offset, bytes] : p.writes)
        order.push_back({name, p.steps.at(offset), offset, &bytes});
    }
    SortWrites(order);
    for (const StagedWrite& w : order)
      files_.at(w.file).file->Write(w.offset, w.bytes->data(), w.bytes->size());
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
  // Some platforms cannot remove a file held open: the lock goes first.
  journal_lock.reset();
  env_.Remove(journal);
  env_.SyncDirectory(dir_);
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
    if (e.kind() == Error::Kind::kInUse) return false;    // its writer is at it
    if (e.kind() == Error::Kind::kNotFound) return true;  // settled by someone else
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
  if (Parse(bytes, files, journal)) {
    for (const auto& f : files) {
      if (!FamilyMember(f.name, base))
        throw Error(Error::Kind::kCorrupt, journal + ": names \"" + f.name +
                                               "\", which is not a file of the table " + base +
                                               refused);
      if (!env.FileExists(JoinPath(dir, f.name)))
        throw Error(Error::Kind::kCorrupt, journal + ": names \"" + f.name +
                                               "\", which is not there to roll back" + refused);
    }
    Restore(env, dir, files);
  }
  journal_lock.reset();
  RemoveIfExists(env, journal);
  env.SyncDirectory(dir);
  return true;
}

}  // namespace pdx
