#include "ui/timer.h"

#include <algorithm>

#include "ui/application.h"
#include "ui/console/native.h"

namespace ui {

TTimer::TTimer() : native_(std::make_unique<Native>()) {
  Application().native().timers.push_back(this);
}

TTimer::~TTimer() {
  std::erase(Application().native().timers, this);
}

void TTimer::Update() {
  native_->armed = enabled_ && interval_ > 0;
  if (native_->armed) native_->deadline = Clock::now() + std::chrono::milliseconds(interval_);
}

}  // namespace ui
