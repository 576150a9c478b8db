#pragma once

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pdx/error.h"
#include "pdx/journal/pending_switch.h"
#include "pdx/storage/env.h"
#include "pdx/storage/memory_file.h"

namespace pdx_fuzz {

// A directory held in memory, so that a fuzz input can be a table that the engine changes.
class MemoryEnv : public pdx::Env {
 public:
  using Bytes = std::vector<std::uint8_t>;

  void Put(const std::string& path, const std::uint8_t* data, std::size_t size) {
    files_[path] = std::make_shared<Bytes>(data, data + size);
  }

  std::unique_ptr<pdx::RandomAccessFile> OpenForRead(const std::string& path) override {
    return std::make_unique<pdx::MemoryFile>(Get(path));
  }
  std::unique_ptr<pdx::WritableFile> Create(const std::string& path) override {
    auto data = std::make_shared<Bytes>();
    files_[path] = data;
    return std::make_unique<pdx::MemoryWriter>(data);
  }
  std::unique_ptr<pdx::UpdatableFile> OpenForUpdate(const std::string& path) override {
    return std::make_unique<Updater>(Get(path));
  }
  bool FileExists(const std::string& path) override { return files_.contains(path); }
  bool DirectoryExists(const std::string&) override { return true; }
  std::vector<std::string> ListDirectory(const std::string& dir) override {
    std::vector<std::string> names;
    for (const auto& [path, data] : files_) {
      if (pdx::DirName(path) == dir || pdx::DirName(path) + "/" == dir)
        names.push_back(pdx::BaseName(path));
    }
    return names;
  }
  void Rename(const std::string& from, const std::string& to) override {
    files_[to] = Get(from);
    files_.erase(from);
  }
  void Remove(const std::string& path) override {
    Get(path);
    files_.erase(path);
  }
  void SyncDirectory(const std::string&) override {}
  std::unique_ptr<pdx::FileLock> Lock(const std::string& path, bool) override {
    Get(path);
    return std::make_unique<pdx::FileLock>();
  }

 private:
  class Updater : public pdx::UpdatableFile {
   public:
    explicit Updater(std::shared_ptr<Bytes> data) : reader_(data), data_(std::move(data)) {}
    std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
      return reader_.Read(offset, n, out);
    }
    std::uint64_t Size() override { return data_->size(); }
    void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override {
      if (offset + n > data_->size()) data_->resize(static_cast<std::size_t>(offset + n));
      std::memcpy(data_->data() + offset, data, n);
    }
    void Truncate(std::uint64_t size) override { data_->resize(static_cast<std::size_t>(size)); }
    void Sync() override {}

   private:
    pdx::MemoryFile reader_;
    std::shared_ptr<Bytes> data_;
  };

  std::shared_ptr<Bytes> Get(const std::string& path) const {
    auto it = files_.find(path);
    if (it == files_.end()) throw pdx::Error(pdx::Error::Kind::kNotFound, path + ": no such file");
    return it->second;
  }

  std::map<std::string, std::shared_ptr<Bytes>> files_;
};

}  // namespace pdx_fuzz
