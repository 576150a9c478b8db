#include "pdx/storage/write_behind_file.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pdx {
namespace {

// Large enough that a write costs the system little per byte, small enough that a file in
// flight holds at most a few of them.
constexpr std::size_t kPiece = 512 * 1024;
// Pieces waiting for the thread; the producer waits for the disk beyond this.
constexpr std::size_t kWaiting = 2;

class WriteBehindFile : public WritableFile {
 public:
  explicit WriteBehindFile(std::unique_ptr<WritableFile> file) : file_(std::move(file)) {
    filling_.reserve(kPiece);
  }
  ~WriteBehindFile() override {
    try {
      Drain();
    } catch (...) {
      // No caller to tell: see the header.
    }
    Stop();
  }
  WriteBehindFile(const WriteBehindFile&) = delete;
  WriteBehindFile& operator=(const WriteBehindFile&) = delete;

  void Append(const std::uint8_t* data, std::size_t n) override {
    ThrowIfFailed();
    while (n > 0) {
      const std::size_t take = std::min(n, kPiece - filling_.size());
      filling_.insert(filling_.end(), data, data + take);
      data += take;
      n -= take;
      if (filling_.size() == kPiece) Hand(false);
    }
  }
  void StartWriteback() override {
    ThrowIfFailed();
    if (worker_.joinable()) return Hand(true);
    // A small file is written here; a thread would cost more than it saves.
    WriteHere();
    file_->StartWriteback();
  }
  // The thread sees the bytes as it writes them, sparing the producer the pass.
  bool Observe(std::function<void(const std::uint8_t*, std::size_t)> each) override {
    Drain();  // the thread is idle while the observer changes
    observer_ = std::move(each);
    return true;
  }
  void Sync() override {
    Drain();
    file_->Sync();
  }
  void Close() override {
    Drain();
    Stop();
    file_->Close();
  }

 private:
  struct Piece {
    std::vector<std::uint8_t> bytes;
    bool hint = false;  // start writeback once written
  };

  void ThrowIfFailed() {
    std::lock_guard<std::mutex> l(m_);
    if (error_) std::rethrow_exception(error_);
  }

  void WriteHere() {
    if (filling_.empty()) return;
    if (observer_) observer_(filling_.data(), filling_.size());
    file_->Append(filling_.data(), filling_.size());
    filling_.clear();
  }

  // Passes what is filled to the thread, waiting while it is behind.
  void Hand(bool hint) {
    if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
    std::vector<std::uint8_t> next;
    {
      std::unique_lock<std::mutex> l(m_);
      written_.wait(l, [this] { return queue_.size() < kWaiting || error_; });
      if (error_) std::rethrow_exception(error_);
      queue_.push_back({std::move(filling_), hint});
      if (!spare_.empty()) {
        next = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    waiting_.notify_one();
    filling_ = std::move(next);
    filling_.reserve(kPiece);
  }

  // Everything appended is with `file_` when this returns.
  void Drain() {
    ThrowIfFailed();
    if (!worker_.joinable()) return WriteHere();
    if (!filling_.empty()) Hand(false);
    std::unique_lock<std::mutex> l(m_);
    written_.wait(l, [this] { return (queue_.empty() && !busy_) || error_; });
    if (error_) std::rethrow_exception(error_);
  }

  void Stop() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    waiting_.notify_one();
    worker_.join();
  }

  void Run() {
    for (;;) {
      Piece p;
      {
        std::unique_lock<std::mutex> l(m_);
        waiting_.wait(l, [this] { return stop_ || !queue_.empty(); });
        if (queue_.empty()) return;
        p = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
      }
      std::exception_ptr failed;
      try {
        if (observer_) observer_(p.bytes.data(), p.bytes.size());
        file_->Append(p.bytes.data(), p.bytes.size());
        if (p.hint) file_->StartWriteback();
      } catch (...) {
        failed = std::current_exception();
      }
      {
        std::lock_guard<std::mutex> l(m_);
        busy_ = false;
        if (failed) {
          // What is still waiting can never follow a write that failed.
          error_ = failed;
          queue_.clear();
        }
        p.bytes.clear();
        spare_.push_back(std::move(p.bytes));
      }
      written_.notify_all();
    }
  }

  std::unique_ptr<WritableFile> file_;
  // Set while no piece is in flight; called by whichever thread writes.
  std::function<void(const std::uint8_t*, std::size_t)> observer_;
  std::vector<std::uint8_t> filling_;  // the producer's; not yet handed over
  std::thread worker_;

  std::mutex m_;                     // guards what follows
  std::condition_variable waiting_;  // a piece to write, or stop
  std::condition_variable written_;  // a piece written, or failed
  std::deque<Piece> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool busy_ = false;
  bool stop_ = false;
  std::exception_ptr error_;
};

}  // namespace

std::unique_ptr<WritableFile> WriteBehind(std::unique_ptr<WritableFile> file) {
  return std::make_unique<WriteBehindFile>(std::move(file));
}

}  // namespace pdx
