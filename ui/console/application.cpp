#include "ui/application.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "sys/text.h"
#include "ui/console/dialog_log.h"
#include "ui/console/native.h"

namespace ui {

TApplication::TApplication() : native_(std::make_unique<Native>()) {}

TApplication::~TApplication() {
  ReleaseForms();
}

void TApplication::Initialize() {}

void TApplication::TitleChanged() {}

std::uintptr_t TApplication::Handle() const {
  return 0;
}

void TApplication::Run() {
  terminated_ = false;
  if (main_form_ == nullptr) return;
  main_form_->Show();
  while (!terminated_) {
    auto& timers = native_->timers;
    auto next = std::ranges::min_element(timers, [](const TTimer* a, const TTimer* b) {
      if (a->native_->armed != b->native_->armed) return a->native_->armed;
      return a->native_->deadline < b->native_->deadline;
    });
    // With no timer running nothing can happen any more: a console window cannot be closed.
    if (next == timers.end() || !(*next)->native_->armed) break;
    TTimer* timer = *next;
    std::this_thread::sleep_until(timer->native_->deadline);
    timer->native_->deadline = Clock::now() + std::chrono::milliseconds(timer->Interval());
    timer->Fire();
  }
  std::fflush(stdout);
}

void TApplication::ProcessMessages() {
  std::fflush(stdout);
}

void TApplication::Terminate() {
  terminated_ = true;
}

// No user can close a console window after the error, so the loop ends here.
void TApplication::HandleException(const std::exception& error) {
  console::ShowDialog({.exception = true, .caption = title_, .text = sys::ToUtf16(error.what())});
  Terminate();
}

}  // namespace ui
