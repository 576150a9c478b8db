#include "pdx/staged_change.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pdx/error.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/storage/memory_file.h"

namespace pdx {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A directory as the engine spells it, with or without a closing separator.
std::string_view Trimmed(std::string_view dir) {
  while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.remove_suffix(1);
  return dir.empty() ? std::string_view(".") : dir;
}

bool SameDirectory(const std::string& a, const std::string& b) {
  return Trimmed(a) == Trimmed(b);
}

// The caller holds the table's real lock for as long as the copy lives.
class NoLock : public FileLock {};

}  // namespace

// The table's directory as the copy sees it: files written or removed by the staged changes are
// held here; everything else is read from the real directory.
class StagedChange::Overlay : public Env {
 public:
  explicit Overlay(Env& base) : base_(base) {}

  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    auto it = files_.find(path);
    if (it == files_.end()) return base_.OpenForRead(path);
    if (!it->second) throw Error(Error::Kind::kNotFound, path + ": cannot open: no such file");
    return std::make_unique<MemoryFile>(it->second);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    auto data = std::make_shared<Bytes>();
    files_[path] = data;
    return std::make_unique<MemoryWriter>(data);
  }
  // The copy's changes become whole files of the switch: nothing is changed in place.
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) override {
    throw Error(Error::Kind::kUnsupported, path + ": a staged copy is not changed in place");
  }
  bool FileExists(const std::string& path) override {
    auto it = files_.find(path);
    return it == files_.end() ? base_.FileExists(path) : it->second != nullptr;
  }
  bool DirectoryExists(const std::string& path) override { return base_.DirectoryExists(path); }
  std::vector<std::string> ListDirectory(const std::string& dir) override {
    std::vector<std::string> names;
    for (auto& name : base_.ListDirectory(dir)) {
      if (!files_.contains(JoinPath(dir, name))) names.push_back(std::move(name));
    }
    for (const auto& [path, data] : files_) {
      if (data && SameDirectory(DirName(path), dir)) names.push_back(BaseName(path));
    }
    return names;
  }
  void Rename(const std::string& from, const std::string& to) override {
    auto it = files_.find(from);
    std::shared_ptr<Bytes> data;
    if (it != files_.end()) {
      if (!it->second) throw Error(Error::Kind::kNotFound, from + ": cannot rename: no such file");
      data = it->second;
    } else {
      auto src = base_.OpenForRead(from);
      data = std::make_shared<Bytes>(static_cast<std::size_t>(src->Size()));
      data->resize(src->Read(0, data->size(), data->data()));
    }
    files_[to] = data;
    files_[from] = nullptr;
  }
  void Remove(const std::string& path) override {
    if (!FileExists(path))
      throw Error(Error::Kind::kNotFound, path + ": cannot remove: no such file");
    files_[path] = nullptr;
  }
  void SyncDirectory(const std::string&) override {}
  // Held in memory: the switch that takes the copy's files in writes and flushes them.
  void SyncFile(const std::string&) override {}
  std::unique_ptr<FileLock> Lock(const std::string&, bool) override {
    return std::make_unique<NoLock>();
  }

  Env& base_;
  // nullptr: removed.
  std::map<std::string, std::shared_ptr<Bytes>> files_;
};

StagedChange::StagedChange(Env& env, const Table& table)
    : env_(env),
      overlay_(std::make_unique<Overlay>(env)),
      copy_(Table::Open(*overlay_, table.info().path, OpenMode::kExclusive)) {}

StagedChange::~StagedChange() = default;

bool StagedChange::Empty() const {
  return std::none_of(overlay_->files_.begin(), overlay_->files_.end(), [this](const auto& f) {
    return f.second != nullptr || env_.FileExists(f.first);
  });
}

void StagedChange::WriteInto(PendingSwitch& change) {
  copy_.reset();
  // Decided before any temporary file exists: a file the copy removed that is really there.
  std::vector<std::string> removed;
  for (const auto& [path, data] : overlay_->files_) {
    if (!data && env_.FileExists(path)) removed.push_back(path);
  }
  for (const auto& path : removed) change.Remove(path);
  for (const auto& [path, data] : overlay_->files_) {
    if (!data) continue;
    auto out = env_.Create(change.TempFor(path));
    out->Append(data->data(), data->size());
    out->Sync();
    out->Close();
  }
}

}  // namespace pdx
