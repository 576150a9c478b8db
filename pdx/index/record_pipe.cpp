/*
 * Hands fixed-size records from a maker thread to the caller in pieces of about 256 KiB, so the
 * lock is taken per piece and not per record. Put fills a buffer that the maker's thread owns,
 * Send queues it under the mutex, and Drain empties pieces in order and gives their buffers back
 * for reuse. Destruction stops and joins a maker still running.
 */
#include "pdx/index/record_pipe.h"

#include <algorithm>
#include <utility>

namespace pdx {
namespace {

constexpr std::size_t kPieceBytes = 256u << 10;
constexpr std::size_t kWaiting = 3;

}  // namespace

// A piece holds whole records: 100-byte records give 2621 * 100 = 262100 bytes, and a record above
// 256 KiB gets a piece to itself.
RecordPipe::RecordPipe(std::size_t record_size, Make make)
    : record_size_(std::max<std::size_t>(record_size, 1)),
      piece_bytes_(std::max<std::size_t>(1, kPieceBytes / record_size_) * record_size_),
      make_(std::move(make)) {}

RecordPipe::~RecordPipe() {
  Stop();
}

void RecordPipe::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  to_thread_.notify_all();
  thread_.join();
}

void RecordPipe::Put(const std::uint8_t* record) {
  if (filling_.capacity() == 0) filling_.reserve(piece_bytes_);
  filling_.insert(filling_.end(), record, record + record_size_);
  if (filling_.size() >= piece_bytes_) Send();
}

void RecordPipe::Send() {
  {
    std::unique_lock<std::mutex> l(m_);
    to_thread_.wait(l, [this] { return stop_ || pieces_.size() < kWaiting; });
    if (stop_) throw Stopped{};
    pieces_.push_back(std::move(filling_));
    filling_.clear();
    if (!spare_.empty()) {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  to_caller_.notify_one();
}

void RecordPipe::Run() {
  std::exception_ptr error;
  try {
    make_(*this);
  } catch (const Stopped&) {
    return;
  } catch (...) {
    error = std::current_exception();
  }
  try {
    // The records made before an error go first.
    if (!filling_.empty()) Send();
  } catch (const Stopped&) {
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_);
    error_ = error;
    done_ = true;
  }
  to_caller_.notify_one();
}

void RecordPipe::Drain(const std::function<void(const std::uint8_t*)>& each) {
  thread_ = std::thread([this] { Run(); });
  for (;;) {
    std::vector<std::uint8_t> piece;
    {
      std::unique_lock<std::mutex> l(m_);
      to_caller_.wait(l, [this] { return done_ || !pieces_.empty(); });
      // Pieces still queued go out before done_ ends the loop.
      if (pieces_.empty()) break;
      piece = std::move(pieces_.front());
      pieces_.pop_front();
    }
    to_thread_.notify_one();
    for (std::size_t at = 0; at < piece.size(); at += record_size_) each(piece.data() + at);
    piece.clear();
    std::lock_guard<std::mutex> l(m_);
    spare_.push_back(std::move(piece));
  }
  thread_.join();
  // Needs no lock: the join has ended the thread that writes error_.
  if (error_) std::rethrow_exception(error_);
}

}  // namespace pdx
