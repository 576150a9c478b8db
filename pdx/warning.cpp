#include "pdx/warning.h"

#include <cstdio>
#include <mutex>

namespace pdx {
namespace {

std::mutex& HandlerMutex() {
  static std::mutex m;
  return m;
}

WarningHandler& Handler() {
  static WarningHandler h;
  return h;
}

}  // namespace

WarningHandler SetWarningHandler(WarningHandler handler) {
  std::lock_guard<std::mutex> guard(HandlerMutex());
  WarningHandler old = std::move(Handler());
  Handler() = std::move(handler);
  return old;
}

void Warn(const std::string& message) {
  WarningHandler h;
  {
    std::lock_guard<std::mutex> guard(HandlerMutex());
    h = Handler();
  }
  if (h)
    h(message);
  else
    std::fprintf(stderr, "warning: %s\n", message.c_str());
}

}  // namespace pdx
