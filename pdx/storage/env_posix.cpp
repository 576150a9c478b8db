// POSIX file system and locks. flock locks belong to an open file description, so two opens of
// the same table in one process conflict as they do between processes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pdx/storage/env.h"
#include "pdx/error.h"

namespace pdx {
namespace {

[[noreturn]] void Fail(const std::string& what, const std::string& path, int err) {
  Error::Kind kind = (err == ENOENT || err == ENOTDIR) ? Error::Kind::kNotFound : Error::Kind::kIo;
  throw Error(kind, path + ": " + what + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

class PosixRandomAccessFile : public RandomAccessFile {
 public:
  PosixRandomAccessFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_.get(), out + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail("read failed", path_, errno);
      }
      if (r == 0) break;
      done += static_cast<std::size_t>(r);
    }
    return done;
  }
  std::uint64_t Size() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) Fail("stat failed", path_, errno);
    return static_cast<std::uint64_t>(st.st_size);
  }

 private:
  Fd fd_;
  std::string path_;
};

class PosixWritableFile : public WritableFile {
 public:
  PosixWritableFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  void Append(const std::uint8_t* data, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::write(fd_.get(), data + done, n - done);
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail("write failed", path_, errno);
      }
      done += static_cast<std::size_t>(r);
    }
  }
  void Sync() override {
    if (::fsync(fd_.get()) != 0) Fail("flush to disk failed", path_, errno);
  }
  void Close() override {
    int f = fd_.release();
    if (f >= 0 && ::close(f) != 0) Fail("close failed", path_, errno);
  }

 private:
  Fd fd_;
  std::string path_;
};

class PosixLock : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override { ::flock(fd_.get(), LOCK_UN); }

 private:
  Fd fd_;
};

class PosixEnv : public Env {
 public:
  std::unique_ptr<RandomAccessFile> OpenForRead(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open", path, errno);
    return std::make_unique<PosixRandomAccessFile>(fd, path);
  }
  std::unique_ptr<WritableFile> Create(const std::string& path) override {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Fail("cannot create", path, errno);
    return std::make_unique<PosixWritableFile>(fd, path);
  }
  bool FileExists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  bool DirectoryExists(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::vector<std::string> ListDirectory(const std::string& dir) override {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) Fail("cannot list the directory", dir, errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    ::closedir(d);
    return names;
  }
  void Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) Fail("cannot rename to " + to, from, errno);
  }
  void Remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) Fail("cannot remove", path, errno);
  }
  void SyncDirectory(const std::string& dir) override {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open the directory", dir, errno);
    Fd guard(fd);
    if (::fsync(fd) != 0 && errno != EINVAL) Fail("flush to disk failed", dir, errno);
  }
  std::unique_ptr<FileLock> Lock(const std::string& path, bool exclusive) override {
    // The file may be replaced between open and lock; then lock the new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) Fail("cannot open", path, errno);
      Fd guard(fd);
      if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
          throw Error(Error::Kind::kInUse, path + ": the table is in use by another program");
        Fail("cannot lock", path, errno);
      }
      struct stat a {
      }, b{};
      if (::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
          a.st_dev == b.st_dev)
        return std::make_unique<PosixLock>(guard.release());
    }
    throw Error(Error::Kind::kInUse, path + ": the table keeps changing under us");
  }
};

}  // namespace

Env& Env::Platform() {
  static PosixEnv env;
  return env;
}

}  // namespace pdx
