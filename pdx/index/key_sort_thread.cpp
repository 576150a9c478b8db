#include "pdx/index/key_sort_thread.h"

#include <algorithm>

#include "pdx/storage/prefault.h"

namespace pdx {
namespace {

// Input in pieces of some blocks each. A quarter of the sort's memory (a few dozen pieces at
// least) may wait: while the thread sorts a run the caller goes on, and makes the entries itself
// once the thread is behind (SecondaryIndexStream::AddBlock), instead of waiting for it.
constexpr std::size_t kInputPiece = 64u << 10;
constexpr std::size_t kMinInputWaiting = 16;
// Sorted runs come back in pieces large enough that writing one costs the system little.
constexpr std::size_t kOutputPiece = 256u << 10;
constexpr std::size_t kOutputWaiting = 2;

// A new piece's memory, asked for at once (PrefaultForWriting): pieces come and go by the dozen.
void Ready(std::vector<std::uint8_t>& piece, std::size_t size) {
  piece.reserve(size);
  PrefaultForWriting(piece.data(), size);
}

std::size_t InputWaiting(std::size_t run_bytes) {
  return std::max(kMinInputWaiting, run_bytes / 4 / kInputPiece);
}

// Pieces that may be held at once: those waiting, one being filled and one being used, of each.
std::size_t RunCapacity(std::size_t run_bytes) {
  const std::size_t pieces =
      (InputWaiting(run_bytes) + 2) * kInputPiece + (kOutputWaiting + 2) * kOutputPiece;
  return run_bytes > 2 * pieces ? run_bytes - pieces : run_bytes / 2 + 1;
}

}  // namespace

KeySortThread::KeySortThread(BinaryKeySorter& sorter, Turn turn)
    : sorter_(sorter),
      turn_(std::move(turn)),
      input_waiting_(InputWaiting(sorter.run_bytes())),
      run_(sorter.payload_size(), RunCapacity(sorter.run_bytes())) {
  thread_ = std::thread([this] { Run(); });
}

KeySortThread::~KeySortThread() {
  Stop();
}

void KeySortThread::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  to_thread_.notify_all();
  thread_.join();
}

void KeySortThread::Put(int tag, const std::uint8_t* bytes, std::size_t size) {
  if (!filling_.parts.empty() && filling_.bytes.size() + size > kInputPiece) Hand();
  if (filling_.bytes.capacity() == 0) Ready(filling_.bytes, kInputPiece);
  filling_.bytes.insert(filling_.bytes.end(), bytes, bytes + size);
  filling_.parts.emplace_back(tag, size);
  // A run comes back while input goes on: written now, the thread need not wait for room.
  if (attention_.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> l(m_);
    if (error_) std::rethrow_exception(error_);
    WriteOutputs(l);
  }
}

void KeySortThread::WriteUntil(std::unique_lock<std::mutex>& lock,
                               const std::function<bool()>& ready) {
  for (;;) {
    if (error_) std::rethrow_exception(error_);
    if (!output_.empty()) {
      WriteOutputs(lock);
      continue;
    }
    if (ready()) return;
    to_caller_.wait(lock);
  }
}

void KeySortThread::Hand() {
  std::unique_lock<std::mutex> l(m_);
  WriteUntil(l, [this] { return input_.size() < input_waiting_; });
  input_.push_back(std::move(filling_));
  waiting_.store(input_.size(), std::memory_order_relaxed);
  filling_ = Input{};
  if (!spare_input_.empty()) {
    filling_.bytes = std::move(spare_input_.back());
    spare_input_.pop_back();
  }
  l.unlock();
  to_thread_.notify_one();
}

void KeySortThread::WriteOutputs(std::unique_lock<std::mutex>& lock) {
  std::deque<Output> ready;
  ready.swap(output_);
  attention_.store(false, std::memory_order_relaxed);
  lock.unlock();
  to_thread_.notify_one();
  for (Output& o : ready) {
    if (!o.bytes.empty()) sorter_.AppendRun(o.bytes.data(), o.bytes.size());
    if (o.ends_run) sorter_.EndRun(o.entries, o.shared);
    o.bytes.clear();
  }
  lock.lock();
  for (Output& o : ready) spare_output_.push_back(std::move(o.bytes));
}

void KeySortThread::Finish() {
  if (!filling_.parts.empty()) Hand();
  {
    std::lock_guard<std::mutex> l(m_);
    closed_ = true;
  }
  to_thread_.notify_one();
  std::unique_lock<std::mutex> l(m_);
  WriteUntil(l, [this] { return done_; });
  l.unlock();
  thread_.join();
  sorter_.TakeLast(std::move(run_));
}

void KeySortThread::Run() {
  try {
    for (;;) {
      Input in;
      {
        std::unique_lock<std::mutex> l(m_);
        to_thread_.wait(l, [this] { return stop_ || closed_ || !input_.empty(); });
        if (stop_) return;
        if (input_.empty()) break;
        in = std::move(input_.front());
        input_.pop_front();
        waiting_.store(input_.size(), std::memory_order_relaxed);
      }
      to_caller_.notify_one();
      std::size_t at = 0;
      for (const auto& [tag, size] : in.parts) {
        turn_(tag, in.bytes.data() + at, size);
        at += size;
      }
      in.bytes.clear();
      std::lock_guard<std::mutex> l(m_);
      spare_input_.push_back(std::move(in.bytes));
    }
  } catch (const Stopped&) {
    return;
  } catch (...) {
    std::lock_guard<std::mutex> l(m_);
    error_ = std::current_exception();
    done_ = true;
    attention_.store(true, std::memory_order_release);
    to_caller_.notify_one();
    return;
  }
  std::lock_guard<std::mutex> l(m_);
  done_ = true;
  to_caller_.notify_one();
}

void KeySortThread::Add(const std::uint8_t* key, std::size_t key_size,
                        const std::uint8_t* payload) {
  if (!run_.Fits(key_size)) SpillRun();
  run_.Add(key, key_size, payload);
}

void KeySortThread::SpillRun() {
  run_.Sort();
  if (out_.bytes.capacity() == 0) Ready(out_.bytes, kOutputPiece);
  for (std::size_t i = run_.AppendTo(0, out_.bytes, kOutputPiece); i < run_.size();) {
    Send(false, 0);
    i = run_.AppendTo(i, out_.bytes, kOutputPiece);
  }
  out_.shared = run_.shared_start();
  Send(true, run_.size());
  run_.Clear();
}

void KeySortThread::Send(bool ends_run, std::uint64_t entries) {
  out_.ends_run = ends_run;
  out_.entries = entries;
  {
    std::unique_lock<std::mutex> l(m_);
    to_thread_.wait(l, [this] { return stop_ || output_.size() < kOutputWaiting; });
    if (stop_) throw Stopped{};
    output_.push_back(std::move(out_));
    attention_.store(true, std::memory_order_release);
    out_ = Output{};
    if (!spare_output_.empty()) {
      out_.bytes = std::move(spare_output_.back());
      spare_output_.pop_back();
    }
  }
  to_caller_.notify_one();
  if (out_.bytes.capacity() == 0) Ready(out_.bytes, kOutputPiece);
}

}  // namespace pdx
