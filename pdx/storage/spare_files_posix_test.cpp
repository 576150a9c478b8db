// Large files the engine drops are written over by the next large file of their directory:
// only files of its own with no other name, with exactly the bytes the writer appends, and with
// no name left behind by this process or one that ended.
#include "pdx/storage/spare_files_posix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pdx/storage/env.h"
#include "pdx/test_support.h"

namespace pdx {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMin = 64 * 1024;

std::vector<std::string> Spares(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(".pdxspare-", 0) == 0) out.push_back(name);
  }
  return out;
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

void Write(Env& env, const std::string& path, const std::vector<std::uint8_t>& bytes) {
  auto f = env.Create(path);
  f->Append(bytes.data(), bytes.size());
  f->Close();
}

std::vector<std::uint8_t> Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class SpareFilesTest : public ::testing::Test {
 protected:
  void SetUp() override { SetMinimumSpareSize(kMin); }
  void TearDown() override { SetMinimumSpareSize(std::uint64_t{4} << 20); }
  testing::TempDir dir_;
  Env& env_ = Env::Platform();
};

// A table rewritten three times: each new file goes over the blocks of the one the last switch
// dropped, and holds exactly what its writer appended, whether the writer appended the size it
// said, fewer bytes (flushed or only closed) or more.
TEST_F(SpareFilesTest, TheNextLargeFileGoesOverTheDroppedOneWithExactlyItsBytes) {
  const std::string table = dir_.File("T.DB");
  const std::string temp = dir_.File("T.DB.new");
  Write(env_, table, Bytes(4 * kMin, 1));
  struct Case {
    std::size_t said, appended;
    bool sync;
  };
  const Case cases[] = {{4 * kMin, 4 * kMin, true},
                        {4 * kMin, 3 * kMin + 5, true},
                        {4 * kMin, 2 * kMin + 1, false},
                        {3 * kMin, 5 * kMin, true}};
  std::uint8_t seed = 2;
  ino_t dropped = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.appended);
    const auto bytes = Bytes(c.appended, seed++);
    auto f = env_.CreateWrittenBehind(temp, c.said);
    EXPECT_TRUE(Spares(dir_.path()).empty());
    if (dropped != 0) {
      EXPECT_EQ(Inode(temp), dropped);
    }
    f->Append(bytes.data(), bytes.size());
    if (c.sync) f->Sync();
    f->Close();
    EXPECT_EQ(Read(temp), bytes);

    dropped = Inode(table);
    env_.Rename(temp, table);
    EXPECT_EQ(Read(table), bytes);
    const auto spares = Spares(dir_.path());
    ASSERT_EQ(spares.size(), 1u);
    EXPECT_EQ(Inode(dir_.File(spares[0])), dropped);
  }
}

// What is not the engine's own to write over is freed as before: a file another program wrote,
// one with a second name (the kept folder of a repair), and one below the size.
TEST_F(SpareFilesTest, OnlyLargeFilesOfItsOwnWithOneNameAreKept) {
  const std::string foreign = dir_.File("foreign");
  std::ofstream(foreign, std::ios::binary) << std::string(2 * kMin, 'x');
  const std::string linked = dir_.File("linked");
  Write(env_, linked, Bytes(2 * kMin, 3));
  ASSERT_EQ(::link(linked.c_str(), dir_.File("kept").c_str()), 0);
  const std::string small = dir_.File("small");
  Write(env_, small, Bytes(kMin - 1, 4));
  for (const std::string& path : {foreign, linked, small}) {
    Write(env_, dir_.File("new"), Bytes(2 * kMin, 5));
    env_.Rename(dir_.File("new"), path);
    EXPECT_TRUE(Spares(dir_.path()).empty()) << path;
  }
  EXPECT_EQ(Read(dir_.File("kept")), Bytes(2 * kMin, 3));
  env_.Remove(dir_.File("kept"));
  EXPECT_TRUE(Spares(dir_.path()).empty());

  // Removed, a file of its own is kept too; a rename that fails keeps nothing.
  Write(env_, dir_.File("gone"), Bytes(2 * kMin, 6));
  env_.Remove(dir_.File("gone"));
  EXPECT_EQ(Spares(dir_.path()).size(), 1u);
  Write(env_, dir_.File("stays"), Bytes(2 * kMin, 7));
  EXPECT_ANY_THROW(env_.Rename(dir_.File("missing"), dir_.File("stays")));
  EXPECT_EQ(Spares(dir_.path()).size(), 1u);
  EXPECT_EQ(Read(dir_.File("stays")), Bytes(2 * kMin, 7));
}

// Names left by a process that ended (a crash) go when a file there is next locked or dropped;
// those of a live process stay; a pool removes its own when it ends or the disk is full, and a
// forked child leaves its parent's alone.
TEST(SpareFiles, LeftOversOfEndedProcessesGoAndEveryPoolCleansUp) {
  testing::TempDir dir;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const std::string dead = ".pdxspare-" + std::to_string(ended) + "-0";
  const std::string live = ".pdxspare-1-0";
  std::ofstream(dir.File(dead)) << "old";
  std::ofstream(dir.File(live)) << "init's";

  auto own = [&](SpareFiles& pool, const std::string& name) {
    const std::string path = dir.File(name);
    std::ofstream(path, std::ios::binary) << std::string(2 * kMin, 'y');
    const int fd = ::open(path.c_str(), O_RDONLY);
    pool.NoteCreated(fd);
    ::close(fd);
    const std::string spare = pool.Keep(path);
    ::unlink(path.c_str());
    return spare;
  };
  {
    SpareFiles pool(kMin, 4);
    const std::string spare = own(pool, "a");
    ASSERT_FALSE(spare.empty());
    auto names = Spares(dir.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{live, fs::path(spare).filename().string()}));

    const pid_t child = ::fork();
    if (child == 0) {
      // Not its own: not taken.
      const int fd = pool.Take(dir.File("b"), 2 * kMin);
      ::_exit(fd < 0 && Spares(dir.path()).size() == 2 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Spares(dir.path()).size(), 2u);
  }
  EXPECT_EQ(Spares(dir.path()), std::vector<std::string>{live});

  // Beyond its count the oldest goes; one far larger than asked for is not cut down.
  SpareFiles pool(kMin, 2);
  own(pool, "c");
  own(pool, "d");
  own(pool, "e");
  EXPECT_EQ(Spares(dir.path()).size(), 3u);          // two and init's
  EXPECT_LT(pool.Take(dir.File("f"), kMin / 2), 0);  // below the size
  const std::string big = dir.File("big");
  std::ofstream(big, std::ios::binary) << std::string(8 * kMin, 'z');
  const int fd = ::open(big.c_str(), O_RDONLY);
  pool.NoteCreated(fd);
  ::close(fd);
  ASSERT_FALSE(pool.Keep(big).empty());
  ::unlink(big.c_str());
  const int taken = pool.Take(dir.File("g"), 2 * kMin);
  ASSERT_GE(taken, 0);
  ::close(taken);
  struct stat st {};
  ASSERT_EQ(::stat(dir.File("g").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(2 * kMin));  // an equal one, not the large one
  EXPECT_EQ(Spares(dir.path()).size(), 2u);

  // A full disk gets every spare back.
  EXPECT_TRUE(pool.FreeAll());
  EXPECT_EQ(Spares(dir.path()), std::vector<std::string>{live});
  EXPECT_FALSE(pool.FreeAll());
}

}  // namespace
}  // namespace pdx
