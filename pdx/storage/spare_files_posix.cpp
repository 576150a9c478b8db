/*
 * Saves the blocks of dropped files by hard linking them under a second name, then renames that
 * link onto a later file's path. Keep accepts only a device and inode recorded in created_, by
 * NoteCreated or a successful Take, and must run while the old name still exists. Public calls
 * that use the lists lock m_ and run FollowFork first; VisitLocked and Forget rely on the caller's
 * lock.
 */
#include "pdx/storage/spare_files_posix.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <memory>

#include "pdx/storage/background_close_posix.h"
#include "pdx/storage/file_offset_posix.h"

namespace pdx {
namespace {

constexpr char kPrefix[] = ".pdxspare-";

std::string DirOf(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// True when the process that named a spare ".pdxspare-PID-N" is gone, or is this one under a
// number an ended process had.
bool LeftOver(const std::string& name, pid_t self, bool ours) {
  // The array size counts the ending null, so minus one lands on the first digit:
  // ".pdxspare-812-3" gives 812, as strtol stops at the dash. A name without a number gives 0 and
  // counts as left over.
  const long pid = std::strtol(name.c_str() + sizeof kPrefix - 1, nullptr, 10);
  if (pid <= 0) return true;
  if (pid == static_cast<long>(self)) return !ours;
  // Signal 0 only probes. A live process of another user fails with EPERM, so ESRCH alone means
  // gone.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

SpareFiles::SpareFiles(std::uint64_t min_size, std::size_t max_spares)
    : min_size_(min_size), max_spares_(max_spares), owner_(::getpid()) {}

SpareFiles::~SpareFiles() {
  FreeAll();
}

void SpareFiles::FollowFork() {
  const pid_t self = ::getpid();
  if (self == owner_) return;
  // A forked child: the names and files are its parent's, which still holds them.
  for (const Spare& s : spares_) ::close(s.fd);
  spares_.clear();
  created_.clear();
  dirs_seen_.clear();
  owner_ = self;
}

bool SpareFiles::FreeAll() {
  std::lock_guard<std::mutex> l(m_);
  FollowFork();
  if (spares_.empty()) return false;
  // An unlinked file keeps its blocks until its last descriptor closes, so the close is done here
  // and not in the background.
  for (const Spare& s : spares_) {
    ::unlink(s.path.c_str());
    ::close(s.fd);
  }
  spares_.clear();
  return true;
}

void SpareFiles::SetMinSize(std::uint64_t bytes) {
  std::lock_guard<std::mutex> l(m_);
  min_size_ = bytes;
}

void SpareFiles::NoteCreated(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  std::lock_guard<std::mutex> l(m_);
  FollowFork();
  created_.insert({st.st_dev, st.st_ino});
}

std::string SpareFiles::Keep(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::lock_guard<std::mutex> l(m_);
  FollowFork();
  const std::string dir = DirOf(path);
  // Comes before the created_ test, so dropping a file that is not kept still cleans the
  // directory.
  VisitLocked(dir);
  // Either way the name goes: a file of that number later is not ours.
  if (created_.erase({st.st_dev, st.st_ino}) == 0) return {};
  if (st.st_nlink != 1 || static_cast<std::uint64_t>(st.st_size) < min_size_ || max_spares_ == 0)
    return {};
  const std::string spare =
      dir + "/" + kPrefix + std::to_string(owner_) + "-" + std::to_string(next_++);
  // Fails when the name exists instead of replacing it. Until the caller renames or removes, the
  // file has both names.
  if (::link(path.c_str(), spare.c_str()) != 0) return {};
  const int fd = ::open(spare.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat held {};
  // Another file may have taken the path between lstat and link; only the inode checked above may
  // be kept.
  if (fd < 0 || ::fstat(fd, &held) != 0 || held.st_ino != st.st_ino || held.st_dev != st.st_dev) {
    if (fd >= 0) ::close(fd);
    ::unlink(spare.c_str());
    return {};
  }
  spares_.push_back({spare, dir, fd, static_cast<std::uint64_t>(st.st_size)});
  // max_spares_ is at least 1 here, so the entry just added stays.
  if (spares_.size() > max_spares_) Forget(0);
  return spare;
}

void SpareFiles::Drop(const std::string& spare) {
  if (spare.empty()) return;
  std::lock_guard<std::mutex> l(m_);
  FollowFork();
  for (std::size_t i = 0; i < spares_.size(); ++i)
    if (spares_[i].path == spare) return Forget(i);
}

int SpareFiles::Take(const std::string& path, std::uint64_t size) {
  std::lock_guard<std::mutex> l(m_);
  FollowFork();
  if (size < min_size_) return -1;
  const std::string dir = DirOf(path);
  struct stat st {};
  // rename would silently replace an existing file.
  if (::lstat(path.c_str(), &st) == 0) return -1;
  for (;;) {
    // The smallest that holds `size`, unless cutting it down would free more than it keeps;
    // else the largest, all of whose blocks are written over.
    std::size_t best = spares_.size();
    for (std::size_t i = 0; i < spares_.size(); ++i) {
      const std::uint64_t s = spares_[i].size;
      // For size 100, a spare of 201 passes, since 201 / 2 is 100, and one of 202 is skipped.
      if (spares_[i].dir != dir || s / 2 > size) continue;
      if (best == spares_.size()) {
        best = i;
        continue;
      }
      const std::uint64_t b = spares_[best].size;
      // For size 100 and spares 60, 90, 150, 120 in that order, best moves to each in turn and
      // ends at 120.
      if (s >= size ? (b < size || s < b) : (b < size && s > b)) best = i;
    }
    if (best == spares_.size()) return -1;
    // A second name given to it since (a link by another program) makes it no longer ours.
    if (::fstat(spares_[best].fd, &st) != 0 || st.st_nlink != 1) {
      // Forget shifts the indexes, so the search starts over; each pass shortens the list, so the
      // loop ends.
      Forget(best);
      continue;
    }
    if (::rename(spares_[best].path.c_str(), path.c_str()) != 0) {
      Forget(best);
      return -1;
    }
    CloseInBackground(spares_[best].fd);
    spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(best));
    // The kept descriptor is read only, hence a new open. O_TRUNC is left out because it would
    // free the blocks meant for reuse.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev ||
        size > kLargestFileOffset || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      ::close(fd);
      return -1;
    }
    // Keep erased this entry earlier; recording it again lets the file become a spare once more.
    created_.insert({st.st_dev, st.st_ino});
    return fd;
  }
}

void SpareFiles::Visit(const std::string& path) {
  std::lock_guard<std::mutex> l(m_);
  FollowFork();
  VisitLocked(DirOf(path));
}

void SpareFiles::VisitLocked(const std::string& dir) {
  // Recorded before opendir, so a directory that cannot be opened is not tried again.
  if (!dirs_seen_.insert(dir).second) return;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(kPrefix, 0) != 0) continue;
    const std::string path = dir + "/" + name;
    bool ours = false;
    for (const Spare& s : spares_) ours = ours || s.path == path;
    if (LeftOver(name, owner_, ours)) {
      const int fd = HoldForBackgroundClose(path.c_str());
      ::unlink(path.c_str());
      CloseInBackground(fd);
    }
  }
}

// The caller holds m_. Later entries move down by one, so indexes past i are stale afterwards.
void SpareFiles::Forget(std::size_t i) {
  ::unlink(spares_[i].path.c_str());
  CloseInBackground(spares_[i].fd);
  spares_.erase(spares_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace pdx
