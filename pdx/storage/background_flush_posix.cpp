#include "pdx/storage/background_flush_posix.h"

#include <unistd.h>

#include <cerrno>

namespace pdx {

BackgroundFlush::BackgroundFlush(int fd) : fd_(fd), thread_([this] { Run(); }) {}

BackgroundFlush::~BackgroundFlush() {
  {
    std::lock_guard<std::mutex> l(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void BackgroundFlush::Request() {
  {
    std::lock_guard<std::mutex> l(m_);
    asked_ = true;
  }
  cv_.notify_all();
}

int BackgroundFlush::Wait() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return !asked_ && !running_; });
  return error_;
}

void BackgroundFlush::Run() {
  std::unique_lock<std::mutex> l(m_);
  for (;;) {
    cv_.wait(l, [this] { return asked_ || stop_; });
    if (!asked_) return;  // stopped
    asked_ = false;
    running_ = true;
    l.unlock();
    int err = 0;
    while (::fdatasync(fd_) != 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    l.lock();
    running_ = false;
    if (err != 0 && error_ == 0) error_ = err;
    cv_.notify_all();
  }
}

}  // namespace pdx
