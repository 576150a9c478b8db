#include "pdx/storage/write_behind_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "pdx/error.h"

namespace pdx {
namespace {

// What reaches the file under a WriteBehind: the bytes, the calls, and a write that fails once
// `fail_at` bytes are in.
struct Record {
  std::vector<std::uint8_t> bytes;
  int syncs = 0;
  int closes = 0;
  std::size_t fail_at = SIZE_MAX;
};

class RecordingFile : public WritableFile {
 public:
  explicit RecordingFile(Record& r) : r_(r) {}
  void Append(const std::uint8_t* data, std::size_t n) override {
    if (r_.bytes.size() + n > r_.fail_at)
      throw Error(Error::Kind::kIo, "disk.DB: write failed: No space left on device");
    r_.bytes.insert(r_.bytes.end(), data, data + n);
  }
  void Sync() override { ++r_.syncs; }
  void Close() override { ++r_.closes; }

 private:
  Record& r_;
};

std::vector<std::uint8_t> Pattern(std::size_t n, unsigned seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// Appends `data` in random cuts, with writeback hints between some of them.
void AppendCut(WritableFile& f, const std::vector<std::uint8_t>& data, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::size_t at = 0; at < data.size();) {
    const std::size_t n = std::min<std::size_t>(data.size() - at, rng() % 300000 + 1);
    f.Append(data.data() + at, n);
    at += n;
    if (rng() % 5 == 0) f.StartWriteback();
  }
}

TEST(WriteBehind, TheFileGetsEveryByteInOrderHoweverTheAppendsAreCut) {
  // Empty, one byte, inside one piece, and many pieces with a ragged end.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{70000},
                           std::size_t{(5u << 20) + 123}, std::size_t{40u << 20}}) {
    Record r;
    const auto data = Pattern(size, static_cast<unsigned>(size));
    auto f = WriteBehind(std::make_unique<RecordingFile>(r));
    AppendCut(*f, data, 7);
    f->Sync();
    EXPECT_EQ(r.bytes, data) << size << " bytes";
    EXPECT_GE(r.syncs, 1);
    f->Close();
    EXPECT_EQ(r.closes, 1);
  }
}

TEST(WriteBehind, AFileLeftWithoutCloseIsWrittenOutAllTheSame) {
  Record r;
  const auto data = Pattern(3u << 20, 3);
  {
    auto f = WriteBehind(std::make_unique<RecordingFile>(r));
    AppendCut(*f, data, 11);
  }
  EXPECT_EQ(r.bytes, data);
}

// A write the thread could not make reaches the caller at its next call, as the file said it,
// and nothing after it is written.
TEST(WriteBehind, AFailedWriteComesBackFromTheNextCall) {
  enum class Next { kAppend, kSync, kClose };
  for (Next next : {Next::kAppend, Next::kSync, Next::kClose}) {
    Record r;
    r.fail_at = 1u << 20;
    const auto data = Pattern(4u << 20, 5);
    auto f = WriteBehind(std::make_unique<RecordingFile>(r));
    std::string message;
    try {
      AppendCut(*f, data, 13);
      const std::uint8_t more = 1;
      if (next == Next::kAppend) f->Append(&more, 1);
      if (next == Next::kSync) f->Sync();
      if (next == Next::kClose) f->Close();
    } catch (const Error& e) {
      message = e.what();
    }
    EXPECT_NE(message.find("disk.DB: write failed"), std::string::npos) << message;
    EXPECT_LE(r.bytes.size(), r.fail_at);
    EXPECT_EQ(r.syncs, 0) << "a file with a failed write was flushed as if whole";
    EXPECT_THROW(f->Sync(), Error);
    f.reset();  // and it ends without waiting for anything
  }
}

}  // namespace
}  // namespace pdx
