// The POSIX Env tells a missing file from a look that failed, lets go of what it replaces, and
// tells of a flush that failed behind the writer's back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "pdx/error.h"
#include "pdx/storage/env.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

TEST(PosixEnv, OnlyNothingThereIsAbsentAndFailedLooksThrow) {
  testing::TempDir dir;
  Env& env = Env::Platform();
  { env.Create(dir.File("plain"))->Close(); }
  ASSERT_EQ(::symlink("loop", dir.File("loop").c_str()), 0);  // stat fails with ELOOP

  EXPECT_TRUE(env.FileExists(dir.File("plain")));
  EXPECT_FALSE(env.FileExists(dir.File("missing")));
  EXPECT_FALSE(env.FileExists(dir.File("plain/below")));  // ENOTDIR: nothing there either
  EXPECT_FALSE(env.DirectoryExists(dir.File("missing")));
  for (auto look : {+[](Env&e, const std::string&p) { return e.FileExists(p); },
                    +[](Env&e, const std::string&p) { return e.DirectoryExists(p); }}) {
    try {
      look(env, dir.File("loop"));
      ADD_FAILURE() << "a failed look answered";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kIo);
      EXPECT_NE(std::string(e.what()).find("loop"), std::string::npos) << e.what();
    }
  }
}

TEST(PosixEnv, ReadOnlyMeansNoWriteBitOrNoPermission) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  Env& env = Env::Platform();
  { env.Create(dir.File("f"))->Close(); }
  EXPECT_FALSE(env.ReadOnly(dir.File("f")));
  EXPECT_FALSE(env.ReadOnly(dir.path()));
  fs::permissions(dir.File("f"), fs::perms::owner_read | fs::perms::group_read);
  EXPECT_TRUE(env.ReadOnly(dir.File("f")));
  // Its permissions go to the file that replaces it.
  { env.Create(dir.File("g"))->Close(); }
  env.KeepAttributes(dir.File("f"), dir.File("g"));
  EXPECT_EQ(fs::status(dir.File("g")).permissions(), fs::perms::owner_read | fs::perms::group_read);
}

std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The storage of a replaced or removed file is freed by a later close, on another thread; the
// names go at once, locks are let go at once, and no descriptor stays open for good.
TEST(PosixEnv, ReplacedFilesGoAtOnceAndTheirDescriptorsSoonAfter) {
  testing::TempDir dir;
  Env& env = Env::Platform();
  const std::size_t before = OpenDescriptors();
  for (int i = 0; i < 200; ++i) {
    const std::string a = dir.File("a" + std::to_string(i));
    const std::string b = dir.File("b" + std::to_string(i));
    env.Create(a)->Close();
    env.Create(b)->Close();
    env.Rename(a, b);
    EXPECT_FALSE(env.FileExists(a));
    env.Remove(b);
    EXPECT_FALSE(env.FileExists(b));
  }
  EXPECT_THROW(env.Remove(dir.File("missing")), Error);
  EXPECT_THROW(env.Rename(dir.File("missing"), dir.File("b0")), Error);

  // The table's lock: a second lock of the file, on a descriptor of its own, is refused while the
  // first is held and granted as soon as the first is gone.
  const std::string table = dir.File("T.DB");
  env.Create(table)->Close();
  {
    auto lock = env.Lock(table, true);
    EXPECT_THROW(env.Lock(table, true), Error);
  }
  EXPECT_NO_THROW(env.Lock(table, false));

  // A forked child (which has our memory but not our threads) closes what it lets go itself.
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      env.Create(dir.File("c"))->Close();
      env.Remove(dir.File("c"));
      env.Lock(table, true).reset();
    } catch (...) {
      ::_exit(1);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  for (int wait = 0; wait < 500 && OpenDescriptors() > before; ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(OpenDescriptors(), before);
}

// Hints flush on a thread of their own; what they cannot flush must still fail the file. A FIFO
// takes writes but no flush (EINVAL), which stands for a disk that fails.
TEST(PosixEnv, AFlushThatFailedBehindTheWriterFailsItsSyncAndClose) {
  testing::TempDir dir;
  Env& env = Env::Platform();
  const std::vector<std::uint8_t> bytes(1000, 7);
  for (const bool sync : {true, false}) {
    const std::string fifo = dir.File(sync ? "synced" : "closed");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    auto file = env.Create(fifo);
    file->Append(bytes.data(), bytes.size());
    file->StartWriteback();
    try {
      if (sync) file->Sync();
      file->Close();
      ADD_FAILURE() << "a failed flush went untold";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), Error::Kind::kIo);
      EXPECT_NE(std::string(e.what()).find(fifo + ": flush to disk failed"), std::string::npos)
          << e.what();
    }
    ::close(reader);
  }

  // A file flushed as it grows holds what was appended, in order, hints or not.
  const std::string path = dir.File("grown");
  std::vector<std::uint8_t> all;
  {
    auto file = env.Create(path);
    for (int i = 0; i < 64; ++i) {
      std::vector<std::uint8_t> piece(4096 + static_cast<std::size_t>(i),
                                      static_cast<std::uint8_t>(i));
      file->Append(piece.data(), piece.size());
      all.insert(all.end(), piece.begin(), piece.end());
      if (i % 3 == 0) file->StartWriteback();
    }
    file->Sync();
    file->Close();
  }
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> read((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(read, all);
}

// Positions past 4 GB (a sparse file) reach the file whole on every word size: one cut to 32 bits
// lands 4 GB early, and a 32-bit off_t cannot reach them at all.
TEST(PosixEnv, PositionsPastFourGigabytesAreKeptWhole) {
  testing::TempDir dir;
  Env& env = Env::Platform();
  const std::string path = dir.File("sparse");
  { env.Create(path)->Close(); }
  constexpr std::uint64_t kGb = std::uint64_t{1} << 30;
  const std::string tail = "tail", across = "4GB!";
  {
    auto file = env.OpenForUpdate(path);
    file->Write(5 * kGb + 3, reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size());
    file->Write(4 * kGb - 2, reinterpret_cast<const std::uint8_t*>(across.data()), across.size());
    EXPECT_EQ(file->Size(), 5 * kGb + 7);
  }
  auto read = [&](RandomAccessFile& file, std::uint64_t at, std::size_t n) {
    std::string got(n, '?');
    got.resize(file.Read(at, n, reinterpret_cast<std::uint8_t*>(got.data())));
    return got;
  };
  {
    auto file = env.OpenForRead(path);
    EXPECT_EQ(file->Size(), 5 * kGb + 7);
    EXPECT_EQ(read(*file, 5 * kGb + 3, 8), tail);  // fewer only at the end
    EXPECT_EQ(read(*file, 4 * kGb - 2, 4), across);
    EXPECT_EQ(read(*file, kGb + 3, 4), std::string(4, '\0'));  // where a cut position would land
  }
  auto file = env.OpenForUpdate(path);
  file->Truncate(4 * kGb + 1);
  EXPECT_EQ(file->Size(), 4 * kGb + 1);
  EXPECT_EQ(read(*file, 4 * kGb - 2, 8), "4GB");
  // A position no off_t holds fails, naming the file, instead of wrapping to a negative one.
  try {
    file->Write(~std::uint64_t{0} - 1, reinterpret_cast<const std::uint8_t*>(tail.data()), 1);
    ADD_FAILURE() << "a write past the largest position went through";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Error::Kind::kIo);
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
  EXPECT_EQ(file->Size(), 4 * kGb + 1);
}

}  // namespace
}  // namespace pdx
