#include "ui/timer.h"

#include <stdexcept>

#include "ui/win32/native.h"

namespace ui {

TTimer::TTimer() : native_(std::make_unique<Native>()) {
  auto& application = Application().native();
  native_->id = application.next_timer_id++;
  application.timers[native_->id] = this;
}

TTimer::~TTimer() {
  auto& application = Application().native();
  if (native_->running) KillTimer(application.window, native_->id);
  application.timers.erase(native_->id);
}

void TTimer::Update() {
  HWND window = ApplicationWindow();
  if (native_->running) {
    KillTimer(window, native_->id);
    native_->running = false;
  }
  if (enabled_ && interval_ > 0) {
    if (SetTimer(window, native_->id, interval_, nullptr) == 0) {
      throw std::runtime_error("Not enough timers available");
    }
    native_->running = true;
  }
}

}  // namespace ui
