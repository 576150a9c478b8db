// Programs and file servers that lock with fcntl or lockf see our lock, and we see theirs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>

#include "pdx/error.h"
#include "pdx/table.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

using testing::TempDir;

// Another process that takes a lock by `take` (null: not taken) and holds it until this goes.
class LockingChild {
 public:
  explicit LockingChild(const std::function<std::shared_ptr<void>()>& take) {
    if (::pipe(ready_) != 0 || ::pipe(done_) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(done_[1]);
      std::shared_ptr<void> held;
      try {
        held = take();
      } catch (...) {
      }
      char c = held ? 'y' : 'n';
      if (::write(ready_[1], &c, 1) != 1) ::_exit(1);
      ::read(done_[0], &c, 1);  // until the test closes its end
      ::_exit(0);
    }
    ::close(done_[0]);
    char c = 0;
    took_ = pid_ > 0 && ::read(ready_[0], &c, 1) == 1 && c == 'y';
  }
  ~LockingChild() {
    ::close(done_[1]);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
    ::close(ready_[0]);
    ::close(ready_[1]);
  }
  LockingChild(const LockingChild&) = delete;
  LockingChild& operator=(const LockingChild&) = delete;

  bool took() const { return took_; }
  pid_t pid() const { return pid_; }

 private:
  int ready_[2] = {-1, -1};
  int done_[2] = {-1, -1};
  pid_t pid_ = -1;
  bool took_ = false;
};

bool TryRecordLock(const std::string& path, short type) {
  int fd = ::open(path.c_str(), O_RDWR);
  EXPECT_GE(fd, 0);
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 100;  // a byte range, as file servers lock for their clients
  fl.l_len = 1;
  bool got = ::fcntl(fd, F_SETLK, &fl) == 0;
  ::close(fd);  // drops this process's record locks on the file
  return got;
}

TEST(Locks, RecordLockHoldersAndWeSeeEachOther) {
  TempDir dir;
  std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kExclusive);
    EXPECT_FALSE(TryRecordLock(path, F_RDLCK));
    EXPECT_FALSE(TryRecordLock(path, F_WRLCK));
  }
  {
    auto t = Table::Open(Env::Default(), path, OpenMode::kShared);
    EXPECT_TRUE(TryRecordLock(path, F_RDLCK));
    EXPECT_FALSE(TryRecordLock(path, F_WRLCK));
  }
  // Another program's lockf on the table. (A process's own record locks go with any close of
  // the file, so it has to be another process.)
  {
    LockingChild child([&path]() -> std::shared_ptr<void> {
      const int fd = ::open(path.c_str(), O_RDWR);
      if (fd < 0 || ::lockf(fd, F_TLOCK, 0) != 0) return nullptr;
      return std::make_shared<int>(fd);  // held open, and locked, until the process ends
    });
    ASSERT_TRUE(child.took());
    for (OpenMode mode : {OpenMode::kShared, OpenMode::kExclusive}) {
      try {
        Table::Open(Env::Default(), path, mode);
        ADD_FAILURE() << "opened a table another program has locked";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), Error::Kind::kInUse) << e.what();
        // The holder is named, from the kernel's list of locks, and what to do is said.
        EXPECT_NE(std::string(e.what()).find("process " + std::to_string(child.pid())),
                  std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find("close that program"), std::string::npos);
      }
    }
  }
  EXPECT_NO_THROW(Table::Open(Env::Default(), path, OpenMode::kExclusive));
}

// A change another process is still switching in keeps the table from its opener, who is told
// which process that is, as for any other holder.
TEST(Locks, AChangeUnderWayNamesItsMaker) {
  TempDir dir;
  std::string path = testing::CopyFamily("db/ORDERS.DB", dir.path());
  const std::string journal = dir.File("ORDERS.pdxjournal");
  Env::Default().Create(journal)->Close();
  LockingChild child([&journal]() -> std::shared_ptr<void> {
    return std::shared_ptr<FileLock>(Env::Default().Lock(journal, true));
  });
  ASSERT_TRUE(child.took());
  try {
    Table::Open(Env::Default(), path, OpenMode::kExclusive);
    ADD_FAILURE() << "opened a table with a change under way";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kInUse) << e.what();
    EXPECT_NE(std::string(e.what()).find(path + ": the table is in use by process " +
                                         std::to_string(child.pid())),
              std::string::npos)
        << e.what();
    EXPECT_NE(std::string(e.what()).find("making a change"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("close that program, then try again"), std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace pdx
