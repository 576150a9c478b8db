#pragma once

#include <chrono>
#include <vector>

#include "ui/application.h"
#include "ui/form.h"
#include "ui/label.h"
#include "ui/timer.h"

namespace ui {

using Clock = std::chrono::steady_clock;

struct TApplication::Native {
  std::vector<TTimer*> timers;
};

struct TTimer::Native {
  bool armed = false;
  Clock::time_point deadline;
};

struct TForm::Native {};

struct TLabel::Native {};

}  // namespace ui
