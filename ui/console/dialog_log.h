#pragma once

#include <functional>
#include <string>

namespace ui::console {

// What a dialog or the exception display showed. The console prints it to standard error;
// an observer lets tests see it too.
struct ShownDialog {
  bool exception = false;  // the application's exception display, else a message dialog
  std::u16string caption;
  std::u16string text;
};

using DialogObserver = std::function<void(const ShownDialog&)>;

// Replaces the observer; an empty function removes it.
void SetDialogObserver(DialogObserver observer);

// Prints `dialog` to standard error (caption on a line, then the text) and tells the observer.
void ShowDialog(const ShownDialog& dialog);

}  // namespace ui::console
