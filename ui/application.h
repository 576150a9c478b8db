#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/form.h"

namespace ui {

// The process's application object: owns the forms, runs the message loop and shows errors
// that no handler caught.
class TApplication {
 public:
  TApplication();
  ~TApplication();
  TApplication(const TApplication&) = delete;
  TApplication& operator=(const TApplication&) = delete;

  void Initialize();

  // The text of the taskbar entry and the caption of the exception display.
  const std::u16string& Title() const { return title_; }
  void SetTitle(std::u16string_view title);

  // Creates a form of class F, owned by the application, and stores it in `reference`. The
  // first form created becomes the main form.
  template <class F>
  void CreateForm(F*& reference) {
    auto form = std::make_unique<F>();
    reference = form.get();
    if (main_form_ == nullptr) main_form_ = form.get();
    forms_.push_back(std::move(form));
  }

  TForm* MainForm() const { return main_form_; }

  // Shows the main form and handles messages until it is closed.
  void Run();
  // Handles the messages that are waiting, then returns.
  void ProcessMessages();
  // Ends the message loop once control is back in it.
  void Terminate();
  bool Terminated() const { return terminated_; }

  // The application's own window, 0 when the platform has none.
  std::uintptr_t Handle() const;

  // Shows `error` in a box captioned with the title, with the error icon and one OK button.
  void HandleException(const std::exception& error);
  void HandleUnknownException();

  // The status the process ends with; the program decides it.
  int ExitCode() const { return exit_code_; }
  void SetExitCode(int code) { exit_code_ = code; }

  // Destroys every form; a later CreateForm makes a new main form.
  void ReleaseForms();

  struct Native;
  Native& native() { return *native_; }

 private:
  void TitleChanged();

  std::u16string title_;
  std::vector<std::unique_ptr<TForm>> forms_;
  TForm* main_form_ = nullptr;
  bool terminated_ = false;
  int exit_code_ = 0;
  std::unique_ptr<Native> native_;
};

TApplication& Application();

// Runs `handler`, handing any error to the application's exception display. Event dispatch of
// the platforms goes through here.
template <class Handler>
void Dispatch(Handler&& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    Application().HandleException(error);
  } catch (...) {
    Application().HandleUnknownException();
  }
}

}  // namespace ui
