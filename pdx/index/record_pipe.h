#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace pdx {

// Records of a fixed size made on a thread of their own and taken in order on the caller's, so
// that making them overlaps what is done with them. The maker must not create, write or remove
// files: those stay on the caller's thread, with `each`. What the maker throws comes back from
// Drain after the records it made before; what `each` throws stops the maker.
class RecordPipe {
 public:
  // Makes the records: runs on the thread and calls Put for each.
  using Make = std::function<void(RecordPipe& out)>;

  RecordPipe(std::size_t record_size, Make make);
  ~RecordPipe();
  RecordPipe(const RecordPipe&) = delete;
  RecordPipe& operator=(const RecordPipe&) = delete;

  // From Make only, on the thread.
  void Put(const std::uint8_t* record);
  // Runs the maker and gives each record to `each`, in order; then throws the maker's error, if
  // it had one. Once only.
  void Drain(const std::function<void(const std::uint8_t*)>& each);

 private:
  // Thrown on the thread to leave it when the caller stops it.
  struct Stopped {};
  void Run();
  void Send();
  void Stop();

  std::size_t record_size_;
  std::size_t piece_bytes_;
  Make make_;
  std::vector<std::uint8_t> filling_;  // the thread's

  std::mutex m_;                       // guards what follows
  std::condition_variable to_thread_;  // room, or stop
  std::condition_variable to_caller_;  // a piece, or done
  std::deque<std::vector<std::uint8_t>> pieces_;
  std::vector<std::vector<std::uint8_t>> spare_;
  bool stop_ = false;
  bool done_ = false;
  std::exception_ptr error_;

  std::thread thread_;
};

}  // namespace pdx
