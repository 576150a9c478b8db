#include "ui/timer.h"

#include "ui/application.h"

namespace ui {

void TTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Update();
}

void TTimer::SetInterval(unsigned milliseconds) {
  if (milliseconds == interval_) return;
  interval_ = milliseconds;
  Update();
}

void TTimer::Fire() {
  if (!enabled_) return;
  Dispatch([this] {
    if (OnTimer) OnTimer(this);
  });
}

}  // namespace ui
