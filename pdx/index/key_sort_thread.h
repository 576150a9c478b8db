#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "pdx/index/binary_key_sort.h"
#include "pdx/index/key_run.h"

namespace pdx {

// Makes the entries of a BinaryKeySorter from raw input and sorts its runs on a thread of its
// own, so that this work overlaps the caller's. The thread touches no file: it hands each sorted
// run back in pieces, and the caller's own calls (Put, Finish) write them through the sorter.
// Every file operation thus stays on the caller's thread, and the runs' files are written in
// the same pieces every time. Memory: the sorter's run bytes, input and output pieces included.
//
// An error of the thread comes back, as it was thrown, from the next Put or Finish. The sorter
// removes its scratch files when it goes, as always; this must go first.
class KeySortThread {
 public:
  // Turns one piece of input (a tag and bytes, as Put was given them) into entries: runs on the
  // thread and calls Add for each entry.
  using Turn = std::function<void(int tag, const std::uint8_t* bytes, std::size_t size)>;

  KeySortThread(BinaryKeySorter& sorter, Turn turn);
  // Stops the thread; what it had not done is dropped.
  ~KeySortThread();
  KeySortThread(const KeySortThread&) = delete;
  KeySortThread& operator=(const KeySortThread&) = delete;

  // From Turn only, on the thread.
  void Add(const std::uint8_t* key, std::size_t key_size, const std::uint8_t* payload);

  // Copies `bytes` for the thread, and writes the runs it has sorted since.
  void Put(int tag, const std::uint8_t* bytes, std::size_t size);
  // Pieces of input handed over that the thread has not taken up yet: how far behind it is.
  std::size_t Waiting() const { return waiting_.load(std::memory_order_relaxed); }
  // Waits for the thread to turn everything put, writes its runs and leaves the sorter to be
  // finished, its last run in memory.
  void Finish();

 private:
  struct Input {
    std::vector<std::uint8_t> bytes;
    std::vector<std::pair<int, std::size_t>> parts;  // tag and size of each Put
  };
  struct Output {
    std::vector<std::uint8_t> bytes;
    bool ends_run = false;
    std::uint64_t entries = 0;  // of the run it ends
    std::size_t shared = 0;     // the run's KeyRun::shared_start()
  };
  // Thrown on the thread to leave it when the caller stops it.
  struct Stopped {};

  void Run();
  void SpillRun();
  void Send(bool ends_run, std::uint64_t entries);
  // Hands `filling_` to the thread, writing what comes back while it waits for room.
  void Hand();
  // With `lock` held: writes every output waiting, unlocking meanwhile.
  void WriteOutputs(std::unique_lock<std::mutex>& lock);
  // With `lock` held: writes what comes back until `ready` holds; the thread's error is thrown.
  void WriteUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& ready);
  void Stop();

  BinaryKeySorter& sorter_;
  Turn turn_;
  std::size_t input_waiting_;  // pieces of input that may wait for the thread
  Input filling_;              // the caller's, not yet handed over
  KeyRun run_;                 // the thread's until it is joined
  Output out_;                 // the thread's: the piece of a run it fills

  std::mutex m_;                       // guards what follows
  std::condition_variable to_thread_;  // input, room for output, the end or stop
  std::condition_variable to_caller_;  // output, room for input, done
  std::deque<Input> input_;
  std::deque<Output> output_;
  std::vector<std::vector<std::uint8_t>> spare_input_;
  std::vector<std::vector<std::uint8_t>> spare_output_;
  bool closed_ = false;  // no more input
  bool stop_ = false;
  bool done_ = false;
  std::exception_ptr error_;
  // Output or an error waits: read by Put without the lock.
  std::atomic<bool> attention_{false};
  std::atomic<std::size_t> waiting_{0};  // input_.size(), read without the lock

  std::thread thread_;
};

}  // namespace pdx
