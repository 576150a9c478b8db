/*
 * Logs the changes made to one directory and works out from the log which files a power cut at a
 * given call could leave. The wrappers pass changes on to the real files and record them under a
 * file id, which stays with the contents when names change. CutAt replays the log up to the cut
 * and splits it into what was flushed and what is still pending; Build then turns one fate per
 * pending call into a set of files. Ids and sizes follow the live state, so changes to the
 * directory have to go through this environment.
 */
#include "tests/support/power_loss_env.h"

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_support {
namespace {

namespace fs = std::filesystem;
using Kind = PowerLossEnv::Op::Kind;

// Paths are compared as strings, so links, dots and trailing slashes are removed first.
// weakly_canonical also accepts a path whose last parts do not exist.
std::string Normal(const std::string& dir) {
  fs::path p = fs::weakly_canonical(fs::path(dir));
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

using Fate = PowerLossEnv::Fate;

// The bytes of a write from its first page boundary on, or 0 within one page.
std::size_t FirstPageBytes(const PowerLossEnv::Op& op) {
  // With pages of P bytes, 30 bytes at P-10 have their boundary at P and give 10. A write that
  // does not cross a boundary gives its full length.
  const std::uint64_t end = (op.at / PowerLossEnv::kPageSize + 1) * PowerLossEnv::kPageSize;
  return static_cast<std::size_t>(std::min<std::uint64_t>(end - op.at, op.bytes.size()));
}

void Apply(std::vector<std::uint8_t>& bytes, const PowerLossEnv::Op& op, Fate fate) {
  // The size change is made whole whatever the fate, and growing fills with zeros.
  if (op.kind == Kind::kTruncate) {
    bytes.resize(static_cast<std::size_t>(op.at));
    return;
  }
  // Only the part [from, to) of the write reaches the file; the fates below narrow it from one end
  // or the other.
  std::size_t from = 0, to = op.bytes.size();
  if (fate == Fate::kTorn) to /= 2;
  if (fate == Fate::kHeadPage) to = FirstPageBytes(op);
  if (fate == Fate::kTailPage) {
    const std::uint64_t end = op.at + op.bytes.size();
    const std::uint64_t page = end == 0 ? 0 : (end - 1) / PowerLossEnv::kPageSize;
    // Starts at the last page touched: 30 bytes at P-10 end at P+20, so `from` is 10 and the last
    // 20 bytes land. Within one page `from` is 0 and the write is kept whole.
    from = static_cast<std::size_t>(std::max(page * PowerLossEnv::kPageSize, op.at) - op.at);
  }
  const auto at = static_cast<std::size_t>(op.at);
  // Bytes between the old end and the first one copied read as zeros, which is also what a lost
  // earlier write leaves beneath a later one.
  if (bytes.size() < at + to) bytes.resize(at + to);
  std::copy(op.bytes.begin() + static_cast<std::ptrdiff_t>(from),
            op.bytes.begin() + static_cast<std::ptrdiff_t>(to),
            bytes.begin() + static_cast<std::ptrdiff_t>(at + from));
}

class LoggedFile : public pdx::WritableFile {
 public:
  LoggedFile(PowerLossEnv& env, std::unique_ptr<pdx::WritableFile> file, int id)
      : env_(env), file_(std::move(file)), id_(id) {}
  void Append(const std::uint8_t* data, std::size_t n) override {
    PowerLossEnv::Op op;
    // An id of -1 marks a file outside the modelled directory: the call is still recorded, so that
    // it counts, but carries no data.
    if (id_ >= 0) {
      // The offset is the size before this append, so it has to be read before the size grows: at
      // size 100, 50 bytes are logged at 100 and the size becomes 150.
      op = {Kind::kWrite, id_, {}, {}, env_.LiveSize(id_), {data, data + n}};
      env_.LiveSize(id_) += n;
    }
    env_.Record("append", std::move(op));
    file_->Append(data, n);
  }
  void StartWriteback() override { file_->StartWriteback(); }
  void Sync() override {
    // The model decides what is durable; the disk's own flush would only cost time.
    env_.Record("sync", {id_ >= 0 ? Kind::kSync : Kind::kOther, id_, {}, {}, 0, {}});
  }
  void Close() override {
    env_.Record("close", {});
    file_->Close();
  }

 private:
  PowerLossEnv& env_;
  std::unique_ptr<pdx::WritableFile> file_;
  int id_;
};

class LoggedUpdatable : public pdx::UpdatableFile {
 public:
  LoggedUpdatable(PowerLossEnv& env, std::unique_ptr<pdx::UpdatableFile> file, int id)
      : env_(env), file_(std::move(file)), id_(id) {}
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    return file_->Read(offset, n, out);
  }
  std::uint64_t Size() override { return file_->Size(); }
  void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override {
    PowerLossEnv::Op op;
    if (id_ >= 0) {
      op = {Kind::kWrite, id_, {}, {}, offset, {data, data + n}};
      // A write inside the file leaves its size alone; only one that passes the end makes it grow.
      env_.LiveSize(id_) = std::max<std::uint64_t>(env_.LiveSize(id_), offset + n);
    }
    env_.Record("write", std::move(op));
    file_->Write(offset, data, n);
  }
  void Truncate(std::uint64_t size) override {
    PowerLossEnv::Op op;
    if (id_ >= 0) {
      op = {Kind::kTruncate, id_, {}, {}, size, {}};
      env_.LiveSize(id_) = size;
    }
    env_.Record("truncate", std::move(op));
    file_->Truncate(size);
  }
  void Sync() override {
    // The model decides what is durable; the disk's own flush would only cost time.
    env_.Record("sync", {id_ >= 0 ? Kind::kSync : Kind::kOther, id_, {}, {}, 0, {}});
  }

 private:
  PowerLossEnv& env_;
  std::unique_ptr<pdx::UpdatableFile> file_;
  int id_;
};

}  // namespace

PowerLossEnv::PowerLossEnv(pdx::Env& base, const std::string& dir)
    : EnvWrapper(base), dir_(Normal(dir)) {
  for (const auto& e : fs::directory_iterator(dir_)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    // The id is the file's index in sizes_, so ids count up from 0 and are not used again for
    // another file.
    const int id = static_cast<int>(sizes_.size());
    sizes_.push_back(bytes.size());
    live_[e.path().filename().string()] = id;
    // Contents and names found at the start count as durable, and every replay begins from them.
    start_[id] = std::move(bytes);
  }
  start_names_ = live_;
}

// An empty result means outside the modelled directory. Only direct children belong to it; a file
// in a subdirectory does not.
std::string PowerLossEnv::NameIn(const std::string& path) const {
  const fs::path p(path);
  if (Normal(p.parent_path().string()) != dir_) return {};
  return p.filename().string();
}

int PowerLossEnv::FileNamed(const std::string& name) const {
  auto it = live_.find(name);
  // A name that was neither there at the start nor logged since would make the replay meaningless,
  // so the call throws.
  if (it == live_.end()) throw std::logic_error(name + ": not a file the power-loss model knows");
  return it->second;
}

void PowerLossEnv::Record(const char* kind, Op op) {
  kinds_.emplace_back(kind);
  log_.push_back(std::move(op));
}

std::unique_ptr<pdx::WritableFile> PowerLossEnv::Create(const std::string& path) {
  const std::string name = NameIn(path);
  auto file = base().Create(path);
  int id = -1;
  if (!name.empty()) {
    auto it = live_.find(name);
    if (it != live_.end()) {
      // The same file, cut to nothing: a change of its data, not of the directory.
      id = it->second;
      Record("create", {Kind::kTruncate, id, name, {}, 0, {}});
    } else {
      id = static_cast<int>(sizes_.size());
      sizes_.push_back(0);
      live_[name] = id;
      Record("create", {Kind::kCreate, id, name, {}, 0, {}});
    }
    // Needed for the file that was cut to nothing: the next append takes its offset from this
    // size.
    sizes_[static_cast<std::size_t>(id)] = 0;
  } else {
    Record("create", {});
  }
  return std::make_unique<LoggedFile>(*this, std::move(file), id);
}

std::unique_ptr<pdx::UpdatableFile> PowerLossEnv::OpenForUpdate(const std::string& path) {
  auto file = base().OpenForUpdate(path);
  const std::string name = NameIn(path);
  return std::make_unique<LoggedUpdatable>(*this, std::move(file),
                                           name.empty() ? -1 : FileNamed(name));
}

void PowerLossEnv::Rename(const std::string& from, const std::string& to) {
  const std::string a = NameIn(from);
  const std::string b = NameIn(to);
  // The model has no contents for a file coming from outside and no place for one that leaves, so
  // both or neither path must be inside.
  if (a.empty() != b.empty())
    throw std::logic_error(from + " -> " + to + ": a rename across the modelled directory");
  base().Rename(from, to);
  if (a.empty()) return Record("rename", {});
  const int id = FileNamed(a);
  live_.erase(a);
  // Replaces any file that had the new name. Its id then has no live name, but its logged calls
  // stay for cuts made before this rename.
  live_[b] = id;
  Record("rename", {Kind::kRename, id, a, b, 0, {}});
}

void PowerLossEnv::Remove(const std::string& path) {
  const std::string name = NameIn(path);
  base().Remove(path);
  if (name.empty()) return Record("remove", {});
  const int id = FileNamed(name);
  live_.erase(name);
  Record("remove", {Kind::kRemove, id, name, {}, 0, {}});
}

void PowerLossEnv::SyncFile(const std::string& path) {
  // As a Sync of the file: the model decides what is durable.
  const std::string name = NameIn(path);
  if (name.empty()) return Record("sync", {});
  Record("sync", {Kind::kSync, FileNamed(name), {}, {}, 0, {}});
}

void PowerLossEnv::SyncDirectory(const std::string& dir) {
  // Flushing another directory is counted but settles nothing in the replay.
  Record("sync-dir", {Normal(dir) == dir_ ? Kind::kSyncDir : Kind::kOther, -1, {}, {}, 0, {}});
}

// The calls before number `cut` are complete and that call itself is under way; count() + 1 means
// that all are complete. With 5 calls, cuts 1 to 6 are valid, and cut 3 replays two calls in full
// and part of the third.
PowerLossEnv::Cut PowerLossEnv::CutAt(long cut, bool pages) const {
  if (cut < 1 || cut > count() + 1) throw std::out_of_range("no such cut");
  Cut c;
  c.synced_ = start_;
  c.directory_ = start_names_;
  const auto done = static_cast<std::size_t>(cut - 1);
  // Flushing a file makes its earlier data calls durable, applied in log order. Its pending name
  // changes stay pending, since they wait for a flush of the directory.
  auto settle = [&](int id) {
    auto& bytes = c.synced_[id];
    std::vector<Cut::Pending> rest;
    for (auto& p : c.pending_) {
      if (!p.directory && p.op.file == id)
        Apply(bytes, p.op, Fate::kKept);
      else
        rest.push_back(std::move(p));
    }
    c.pending_ = std::move(rest);
  };
  for (std::size_t i = 0; i <= done && i < log_.size(); ++i) {
    Op op = log_[i];
    if (i == done) {
      // The call the power cut: only a write can be under way, half made.
      if (op.kind != Kind::kWrite) break;
      // By pages, 30 bytes at P-10 leave 10, and a write within one page leaves nothing. Otherwise
      // half remains, so 30 bytes leave 15 and a single byte leaves none.
      op.bytes.resize(pages ? (FirstPageBytes(op) == op.bytes.size() ? 0 : FirstPageBytes(op))
                            : op.bytes.size() / 2);
      if (op.bytes.empty()) break;
    }
    switch (op.kind) {
      case Kind::kOther:
        break;
      case Kind::kCreate:
        c.synced_[op.file];  // nothing durable yet
        [[fallthrough]];
      case Kind::kRename:
      case Kind::kRemove:
        // The flag marks a name change, which only a directory flush settles; data calls below are
        // pushed with false.
        c.pending_.push_back({std::move(op), true});
        break;
      case Kind::kWrite:
      case Kind::kTruncate:
        c.pending_.push_back({std::move(op), false});
        break;
      case Kind::kSync:
        settle(op.file);
        break;
      case Kind::kSyncDir: {
        // Makes the pending name changes durable in log order and leaves data pending, so a name
        // can survive a cut while its file is still empty.
        std::vector<Cut::Pending> rest;
        for (auto& p : c.pending_) {
          if (!p.directory) {
            rest.push_back(std::move(p));
            continue;
          }
          if (p.op.kind == Kind::kCreate) {
            c.directory_[p.op.name] = p.op.file;
          } else if (p.op.kind == Kind::kRename) {
            c.directory_.erase(p.op.name);
            c.directory_[p.op.to] = p.op.file;
          } else {
            c.directory_.erase(p.op.name);
          }
        }
        c.pending_ = std::move(rest);
        break;
      }
    }
  }
  return c;
}

bool PowerLossEnv::Cut::IsDirectoryOp(std::size_t i) const {
  return pending_.at(i).directory;
}

bool PowerLossEnv::Cut::IsWrite(std::size_t i) const {
  return pending_.at(i).op.kind == Kind::kWrite;
}

// The index is the same as the one for Build's fates. A 50-byte write at offset 100 of file 3
// reads "write #3 @100+50".
std::string PowerLossEnv::Cut::Describe(std::size_t i) const {
  const Op& op = pending_.at(i).op;
  const std::string file = "#" + std::to_string(op.file);
  switch (op.kind) {
    case Kind::kCreate:
      return "create " + op.name + " " + file;
    case Kind::kRename:
      return "rename " + op.name + " -> " + op.to + " " + file;
    case Kind::kRemove:
      return "remove " + op.name + " " + file;
    case Kind::kWrite:
      return "write " + file + " @" + std::to_string(op.at) + "+" + std::to_string(op.bytes.size());
    case Kind::kTruncate:
      return "truncate " + file + " to " + std::to_string(op.at);
    default:
      return "?";
  }
}

Files PowerLossEnv::Cut::Build(const std::vector<Fate>& fates) const {
  if (fates.size() != pending_.size()) throw std::invalid_argument("one fate per pending call");
  std::vector<bool> keep(fates.size());
  // For name changes any fate other than kLost means kept; the partial fates make a difference
  // only for writes.
  for (std::size_t i = 0; i < fates.size(); ++i) keep[i] = fates[i] != Fate::kLost;
  // A kept name change keeps what came before it for the same file.
  for (std::size_t i = pending_.size(); i-- > 0;) {
    if (!pending_[i].directory || !keep[i]) continue;
    // Only name changes are pulled in. Data calls keep their own fate, so a rename can survive
    // while the writes before it are lost.
    for (std::size_t j = 0; j < i; ++j)
      if (pending_[j].directory && pending_[j].op.file == pending_[i].op.file) keep[j] = true;
  }
  // Works on copies, so one cut can be built many times with different fates.
  std::map<std::string, int> names = directory_;
  std::map<int, std::vector<std::uint8_t>> bytes = synced_;
  for (std::size_t i = 0; i < pending_.size(); ++i) {
    if (!keep[i]) continue;
    const Op& op = pending_[i].op;
    switch (op.kind) {
      case Kind::kCreate:
        names[op.name] = op.file;
        break;
      case Kind::kRename:
        // Erases the old name only while it belongs to this file, leaving another file's entry
        // under that name alone.
        if (auto it = names.find(op.name); it != names.end() && it->second == op.file)
          names.erase(it);
        names[op.to] = op.file;
        break;
      case Kind::kRemove:
        if (auto it = names.find(op.name); it != names.end() && it->second == op.file)
          names.erase(it);
        break;
      default:
        // Never reached with kLost, because only name changes can be kept against their own fate.
        Apply(bytes[op.file], op, fates[i]);
    }
  }
  Files out;
  // Contents that no name refers to are left out, as they could not be found after the restart.
  for (const auto& [name, id] : names) out[name] = bytes[id];
  return out;
}

// The directory has to exist. Files of the same name are overwritten, and others already there
// stay, so an exact image needs an empty directory.
void WriteFiles(const std::string& dir, const Files& files) {
  for (const auto& [name, bytes] : files) {
    std::ofstream out(fs::path(dir) / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error(dir + "/" + name + ": cannot write");
  }
}

}  // namespace test_support
