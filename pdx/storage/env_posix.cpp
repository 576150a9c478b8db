// POSIX file system and locks. A table's lock is two locks on one descriptor of its .DB: a
// flock, and where the system has them, an open-file-description record lock over the whole
// file, which programs and file servers that use fcntl or lockf locks see and are seen by. Both
// belong to the open file description, so two opens of the same table in one process conflict
// as they do between processes.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "pdx/error.h"
#include "pdx/storage/background_close_posix.h"
#include "pdx/storage/background_flush_posix.h"
#include "pdx/storage/env.h"
#include "pdx/storage/file_offset_posix.h"
#include "pdx/storage/write_behind_file.h"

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
      ssize_t r = ::pread(fd_.get(), out + done, n - done, FileOffset(offset + done, path_));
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
  int fd() const { return fd_.get(); }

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
    appended_ += n;
  }
  // Writing the bytes out is not enough where the device keeps them in a cache of its own until
  // told to flush: they are flushed, on a thread that does not hold up the appends.
  void StartWriteback() override {
    if (appended_ == hinted_) return;
    if (!flush_) flush_ = std::make_unique<BackgroundFlush>(fd_.get());
    flush_->Request();
    hinted_ = appended_;
  }
  void Sync() override {
    WaitForFlush();
    if (::fsync(fd_.get()) != 0) Fail("flush to disk failed", path_, errno);
  }
  // A failed flush is told here too: a file closed unflushed is flushed later through another
  // descriptor, which the system does not tell of an error seen before it was opened.
  void Close() override {
    WaitForFlush();
    flush_.reset();
    int f = fd_.release();
    if (f >= 0 && ::close(f) != 0) Fail("close failed", path_, errno);
  }

 private:
  void WaitForFlush() {
    if (!flush_) return;
    if (const int err = flush_->Wait(); err != 0) Fail("flush to disk failed", path_, err);
  }

  Fd fd_;
  std::string path_;
  std::uint64_t appended_ = 0;
  std::uint64_t hinted_ = 0;                // where the last writeback hint ended
  std::unique_ptr<BackgroundFlush> flush_;  // after fd_: it goes first
};

class PosixUpdatableFile : public UpdatableFile {
 public:
  PosixUpdatableFile(int fd, std::string path) : reader_(fd, path), path_(std::move(path)) {}
  std::size_t Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) override {
    return reader_.Read(offset, n, out);
  }
  std::uint64_t Size() override { return reader_.Size(); }
  void Write(std::uint64_t offset, const std::uint8_t* data, std::size_t n) override {
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(reader_.fd(), data + done, n - done, FileOffset(offset + done, path_));
      if (r < 0) {
        if (errno == EINTR) continue;
        Fail("write failed", path_, errno);
      }
      done += static_cast<std::size_t>(r);
    }
  }
  void Truncate(std::uint64_t size) override {
    if (::ftruncate(reader_.fd(), FileOffset(size, path_)) != 0)
      Fail("cannot set the size", path_, errno);
  }
  void Sync() override {
    if (::fsync(reader_.fd()) != 0) Fail("flush to disk failed", path_, errno);
  }

 private:
  PosixRandomAccessFile reader_;
  std::string path_;
};

// Takes a record lock over the whole file; false when another holder has a conflicting one.
// File systems without record locks leave the flock alone to do the work.
bool LockRecords(int fd, bool write, const std::string& path) {
#ifdef F_OFD_SETLK
  struct flock fl {};
  fl.l_type = write ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  fl.l_len = 0;
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return true;
  if (errno == EAGAIN || errno == EACCES) return false;
  if (errno == EINVAL || errno == ENOLCK || errno == EOPNOTSUPP) return true;
  Fail("cannot lock", path, errno);
#else
  (void)fd;
  (void)write;
  (void)path;
  return true;
#endif
}

void UnlockRecords(int fd) {
#ifdef F_OFD_SETLK
  struct flock fl {};
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  ::fcntl(fd, F_OFD_SETLK, &fl);
#else
  (void)fd;
#endif
}

// Who holds a lock on the file `st` describes, from the kernel's list of locks: "process N
// (name)", or "another program" where the list does not tell (other systems, a file server).
std::string LockHolder(const struct stat& st) {
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a blocked waiter's line has "->".
    std::istringstream in(line);
    std::string number, type, advisory, mode, pid, where;
    if (!(in >> number >> type) || type == "->") continue;
    if (!(in >> advisory >> mode >> pid >> where)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (major != ::major(st.st_dev) || minor != ::minor(st.st_dev) || inode != st.st_ino) continue;
    long id = std::strtol(pid.c_str(), nullptr, 10);
    if (id <= 0 || id == static_cast<long>(::getpid())) continue;
    std::string name;
    std::ifstream comm("/proc/" + std::to_string(id) + "/comm");
    std::getline(comm, name);
    return "process " + std::to_string(id) + (name.empty() ? "" : " (" + name + ")");
  }
  return "another program";
}

[[noreturn]] void InUse(const std::string& path, int fd) {
  struct stat st {};
  throw Error(Error::Kind::kInUse,
              InUseMessage(path, ::fstat(fd, &st) == 0 ? LockHolder(st) : "another program"));
}

class PosixLock : public FileLock {
 public:
  explicit PosixLock(int fd) : fd_(fd) {}
  // Both locks go now; the descriptor may be the last of a replaced .DB, whose close frees it.
  ~PosixLock() override {
    ::flock(fd_.get(), LOCK_UN);
    UnlockRecords(fd_.get());
    CloseInBackground(fd_.release());
  }

 private:
  Fd fd_;
};

// A database's run lock: a record lock on one byte of a lock file that holders never remove.
// An open-file-description lock where the system has them; else a classic fcntl lock, which
// belongs to the process (any close of the file here would let it go, so nothing else in the
// process opens it while it is held); else, on a file system without record locks, a flock,
// which at least holds apart the runs of one machine.
class PosixRangeLock : public FileLock {
 public:
  PosixRangeLock(int fd, int command) : fd_(fd), command_(command) {}
  ~PosixRangeLock() override {
    if (command_ == 0) {
      ::flock(fd_.get(), LOCK_UN);
      return;
    }
    struct flock fl {};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = static_cast<off_t>(kRangeLockByte);
    fl.l_len = 1;
    ::fcntl(fd_.get(), command_, &fl);
  }

 private:
  Fd fd_;
  int command_;  // the fcntl command that took it; 0 for a flock
};

// The command that took the lock (0: flock), or -1 with errno set.
int SetRangeLock(int fd, bool write) {
  struct flock fl {};
  fl.l_type = write ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = static_cast<off_t>(kRangeLockByte);
  fl.l_len = 1;
#ifdef F_OFD_SETLK
  if (::fcntl(fd, F_OFD_SETLK, &fl) == 0) return F_OFD_SETLK;
  if (errno != EINVAL) return -1;
#endif
  if (::fcntl(fd, F_SETLK, &fl) == 0) return F_SETLK;
  if (errno != ENOLCK && errno != EOPNOTSUPP) return -1;
  if (::flock(fd, (write ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return 0;
  return -1;
}

std::unique_ptr<FileLock> LockByteRange(const std::string& path, bool exclusive,
                                        const std::string& holder) {
  bool writable = true;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0 && !exclusive && (errno == EACCES || errno == EROFS || errno == EPERM)) {
    writable = false;
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) return nullptr;
  }
  if (fd < 0) Fail("cannot open the lock file", path, errno);
  Fd guard(fd);
  const int command = SetRangeLock(fd, exclusive);
  if (command < 0) {
    if (errno == EAGAIN || errno == EACCES)
      throw Error(Error::Kind::kInUse, path + ": locked by another program");
    Fail("cannot lock", path, errno);
  }
  if (writable) {
    // Only a note for waiters: a holder that cannot write it still holds the lock.
    const std::string line = holder + "\n";
    if (::pwrite(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size()))
      (void)::ftruncate(fd, static_cast<off_t>(line.size()));
  }
  return std::make_unique<PosixRangeLock>(guard.release(), command);
}

std::string DescribeThisProcess() {
  std::string program = "a program";
  char exe[4096];
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    const std::string full(exe, static_cast<std::size_t>(n));
    program = full.substr(full.find_last_of('/') + 1);
  }
  std::string user;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found)
    user = found->pw_name;
  if (user.empty() && std::getenv("USER")) user = std::getenv("USER");
  if (user.empty()) user = "uid " + std::to_string(::geteuid());
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) std::strcpy(host, "unknown host");
  return program + " (pid " + std::to_string(::getpid()) + ", " + user + "@" + host + ")";
}

// False only when nothing is there; any other failure is an error, never "absent": recovery
// that took a failed look for a missing file would drop a decided change.
bool Stat(const std::string& path, struct stat& st) {
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  Fail("cannot look up", path, errno);
}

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
  std::unique_ptr<WritableFile> CreateWrittenBehind(const std::string& path) override {
    return WriteBehind(Create(path));
  }
  std::unique_ptr<UpdatableFile> OpenForUpdate(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) Fail("cannot open for writing", path, errno);
    return std::make_unique<PosixUpdatableFile>(fd, path);
  }
  bool FileExists(const std::string& path) override {
    struct stat st {};
    if (!Stat(path, st)) return false;
    return S_ISREG(st.st_mode);
  }
  bool DirectoryExists(const std::string& path) override {
    struct stat st {};
    if (!Stat(path.empty() ? "." : path, st)) return false;
    return S_ISDIR(st.st_mode);
  }
  std::vector<std::string> ListDirectory(const std::string& dir) override {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (d == nullptr) Fail("cannot list the directory", dir, errno);
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) {
        // A listing cut short is not the whole directory: recovery would miss a journal in it.
        if (errno != 0) Fail("cannot list the directory", dir, errno);
        break;
      }
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    return names;
  }
  void Rename(const std::string& from, const std::string& to) override {
    if (const int err = TakeName(to, [&] { return ::rename(from.c_str(), to.c_str()); }))
      Fail("cannot rename to " + to, from, err);
  }
  void Remove(const std::string& path) override {
    if (const int err = TakeName(path, [&] { return ::unlink(path.c_str()); }))
      Fail("cannot remove", path, err);
  }
  bool Link(const std::string& from, const std::string& to) override {
    if (::link(from.c_str(), to.c_str()) == 0) return true;
    // File systems without hard links (FAT, some network shares) say so in several ways.
    if (errno == EPERM || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EXDEV ||
        errno == EMLINK || errno == ENOSYS)
      return false;
    Fail("cannot link to " + to, from, errno);
  }
  void SyncDirectory(const std::string& dir) override {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) Fail("cannot open the directory", dir, errno);
    Fd guard(fd);
    if (::fsync(fd) != 0 && errno != EINVAL) Fail("flush to disk failed", dir, errno);
  }
  // A file nobody may write is read-only even for a superuser, who could: its owner marked it.
  bool ReadOnly(const std::string& path) override {
    const std::string p = path.empty() ? "." : path;
    struct stat st {};
    if (!Stat(p, st)) return false;
    if ((st.st_mode & 0222) == 0) return true;
    if (::access(p.c_str(), W_OK) == 0) return false;
    if (errno == EACCES || errno == EROFS || errno == EPERM) return true;
    Fail("cannot look up", p, errno);
  }
  void KeepAttributes(const std::string& from, const std::string& to) override {
    struct stat st {};
    if (!Stat(from, st)) return;
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0)
      Fail("cannot set the permissions of " + from + " on", to, errno);
  }
  std::string Holder(const std::string& path) override {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? LockHolder(st) : "another program";
  }
  std::unique_ptr<FileLock> Lock(const std::string& path, bool exclusive) override {
    // The file may be replaced between open and lock; then lock the new one.
    for (int attempt = 0; attempt < 8; ++attempt) {
      // A write record lock needs a descriptor open for writing; a file we may not write gets a
      // read lock, which still sees every writer.
      bool write = exclusive;
      int fd = exclusive ? ::open(path.c_str(), O_RDWR | O_CLOEXEC) : -1;
      if (fd < 0) {
        write = false;
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      }
      if (fd < 0) Fail("cannot open", path, errno);
      Fd guard(fd);
      if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) InUse(path, fd);
        Fail("cannot lock", path, errno);
      }
      if (!LockRecords(fd, write, path)) InUse(path, fd);
      struct stat a {
      }, b{};
      if (::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_ino == b.st_ino &&
          a.st_dev == b.st_dev)
        return std::make_unique<PosixLock>(guard.release());
    }
    throw Error(Error::Kind::kInUse, path + ": the table keeps changing under us");
  }
  bool ReplacesLockedFiles() override { return true; }
  std::unique_ptr<FileLock> LockRange(const std::string& path, bool exclusive) override {
    return LockByteRange(path, exclusive, ProcessDescription());
  }
  std::string ProcessDescription() override { return DescribeThisProcess(); }

 private:
  // Takes the name `path` away by `op` (a rename over it, or its removal); the errno of a
  // failure, else 0. The file is freed by the last close of it, which need not keep us waiting.
  template <typename Op>
  static int TakeName(const std::string& path, Op op) {
    const int held = HoldForBackgroundClose(path.c_str());
    const int err = op() == 0 ? 0 : errno;
    CloseInBackground(held);
    return err;
  }
};

PosixEnv& ThePosixEnv() {
  static PosixEnv env;
  return env;
}

}  // namespace

Env& Env::Platform() {
  return ThePosixEnv();
}

}  // namespace pdx
