#include "pdx/storage/background_close_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace pdx {
namespace {

// Beyond this many waiting, the caller closes: descriptors are a limited resource.
constexpr std::size_t kMaxWaiting = 64;

struct Waiting {
  std::mutex m;
  std::condition_variable cv;
  std::deque<int> fds;
};

class Closer {
 public:
  // The thread owns the queue with us and is never joined: at exit the system closes what is
  // left, and no destructor waits for a thread a fork left behind.
  Closer() : waiting_(std::make_shared<Waiting>()), owner_(::getpid()) {
    std::thread([w = waiting_] {
      std::unique_lock<std::mutex> l(w->m);
      for (;;) {
        w->cv.wait(l, [&] { return !w->fds.empty(); });
        const int fd = w->fds.front();
        w->fds.pop_front();
        l.unlock();
        ::close(fd);
        l.lock();
      }
    }).detach();
  }

  // False when the caller is to close `fd` itself.
  bool Take(int fd) {
    // A forked child has our memory but not the thread (and maybe a mutex held by it).
    if (::getpid() != owner_) return false;
    std::lock_guard<std::mutex> l(waiting_->m);
    if (waiting_->fds.size() >= kMaxWaiting) return false;
    waiting_->fds.push_back(fd);
    waiting_->cv.notify_one();
    return true;
  }

 private:
  std::shared_ptr<Waiting> waiting_;
  pid_t owner_;
};

}  // namespace

void CloseInBackground(int fd) {
  if (fd < 0) return;
  static Closer closer;
  if (!closer.Take(fd)) ::close(fd);
}

int HoldForBackgroundClose(const char* path) {
  // Never blocks on a FIFO, never follows a link: only the file the name itself is.
  return ::open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace pdx
