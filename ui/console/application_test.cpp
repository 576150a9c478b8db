// The console presentation keeps the order of events that the program relies on: OnShow before
// the window's texts appear, a timer that fires from the loop after its interval and again until
// disabled, Close ending the loop, and errors from handlers going to the exception display.
#include "ui/application.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "ui/console/dialog_log.h"
#include "ui/label.h"
#include "ui/timer.h"

namespace {

std::vector<std::string> events;

class TestForm : public ui::TForm {
 public:
  TestForm() {
    label = std::make_unique<ui::TLabel>(*this);
    label->SetCaption(u"before show");
    timer = std::make_unique<ui::TTimer>();
    timer->SetInterval(50);
    OnShow = [this](void*) {
      events.push_back("show, visible " + std::to_string(Visible()));
      label->SetCaption(u"shown");
      if (throw_on_show) throw std::runtime_error("show failed");
      timer->SetEnabled(true);
    };
    timer->OnTimer = [this](void*) {
      events.push_back("timer");
      if (++ticks == stop_after) {
        if (throw_on_timer) throw std::runtime_error("timer failed");
        timer->SetEnabled(false);
        Close();
      }
    };
  }
  std::unique_ptr<ui::TLabel> label;
  std::unique_ptr<ui::TTimer> timer;
  int ticks = 0;
  static inline int stop_after = 1;
  static inline bool throw_on_timer = false;
  static inline bool throw_on_show = false;
};

class ConsoleApplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    events.clear();
    TestForm::stop_after = 1;
    TestForm::throw_on_timer = false;
    TestForm::throw_on_show = false;
    ui::console::SetDialogObserver([](const ui::console::ShownDialog& dialog) {
      events.push_back((dialog.exception ? "exception " : "dialog ") +
                       std::string(dialog.text.begin(), dialog.text.end()));
    });
    ui::Application().SetTitle(u"Test");
  }
  void TearDown() override {
    ui::Application().ReleaseForms();
    ui::console::SetDialogObserver({});
  }

  // Runs a new main form; returns its captured stdout.
  std::string Run() {
    TestForm* form = nullptr;
    ui::Application().CreateForm(form);
    testing::internal::CaptureStdout();
    auto start = std::chrono::steady_clock::now();
    ui::Application().Run();
    elapsed = std::chrono::steady_clock::now() - start;
    return testing::internal::GetCapturedStdout();
  }
  std::chrono::steady_clock::duration elapsed{};
};

TEST_F(ConsoleApplicationTest, ShowsAfterOnShowThenTicksUntilClosed) {
  TestForm::stop_after = 3;
  std::string out = Run();
  EXPECT_EQ(events, (std::vector<std::string>{"show, visible 0", "timer", "timer", "timer"}));
  EXPECT_EQ(out, "\n  shown\n");
  EXPECT_GE(elapsed, std::chrono::milliseconds(150));
}

TEST_F(ConsoleApplicationTest, AnErrorInAHandlerGoesToTheExceptionDisplayAndEndsTheLoop) {
  TestForm::stop_after = 2;
  TestForm::throw_on_timer = true;
  Run();
  EXPECT_EQ(events, (std::vector<std::string>{"show, visible 0", "timer", "timer",
                                              "exception timer failed"}));
}

TEST_F(ConsoleApplicationTest, AnErrorInOnShowIsShownAndNoTimerRuns) {
  TestForm::throw_on_show = true;
  Run();
  EXPECT_EQ(events, (std::vector<std::string>{"show, visible 0", "exception show failed"}));
}

}  // namespace
