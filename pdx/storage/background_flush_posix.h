#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

namespace pdx {

// Flushes a descriptor to disk on a thread of its own while its writer goes on appending. A
// device with a cache of its own (a disk's, or the host's under a virtual machine) takes written
// data only when told to flush: done as the bytes come, the flush the writer waits for at the
// end has only the last of them left.
class BackgroundFlush {
 public:
  explicit BackgroundFlush(int fd);
  // Waits for a flush under way; its error, if any, is lost: callers that need the bytes Wait.
  ~BackgroundFlush();
  BackgroundFlush(const BackgroundFlush&) = delete;
  BackgroundFlush& operator=(const BackgroundFlush&) = delete;

  // Asks for what was written so far to be flushed; requests while one runs make one more.
  void Request();
  // Waits until no flush runs or is asked for; returns the errno of the first that failed
  // (kept for every later call), or 0.
  int Wait();

 private:
  void Run();

  const int fd_;
  std::mutex m_;
  std::condition_variable cv_;
  bool asked_ = false;
  bool running_ = false;
  bool stop_ = false;
  int error_ = 0;
  std::thread thread_;  // last: it starts once the rest is set
};

}  // namespace pdx
