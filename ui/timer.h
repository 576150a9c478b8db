#pragma once

#include <functional>
#include <memory>

namespace ui {

// Calls OnTimer from the message loop every Interval milliseconds while enabled. Errors out of
// OnTimer go to the application's exception display and the loop goes on.
class TTimer {
 public:
  TTimer();
  ~TTimer();
  TTimer(const TTimer&) = delete;
  TTimer& operator=(const TTimer&) = delete;

  bool Enabled() const { return enabled_; }
  // Enabling starts a fresh countdown of Interval milliseconds.
  void SetEnabled(bool enabled);
  unsigned Interval() const { return interval_; }
  void SetInterval(unsigned milliseconds);

  std::function<void(void*)> OnTimer;

  // Called by the platform when the countdown runs out.
  void Fire();

  struct Native;

 private:
  friend class TApplication;
  // Starts or stops the platform's countdown after a change.
  void Update();

  bool enabled_ = false;
  unsigned interval_ = 1000;
  std::unique_ptr<Native> native_;
};

}  // namespace ui
