#include "ui/console/dialog_log.h"

#include <cstdio>
#include <string>
#include <utility>

#include "sys/text.h"

namespace ui::console {

namespace {

DialogObserver& Observer() {
  static DialogObserver observer;
  return observer;
}

}  // namespace

void SetDialogObserver(DialogObserver observer) {
  Observer() = std::move(observer);
}

void ShowDialog(const ShownDialog& dialog) {
  std::fflush(stdout);
  std::string out = sys::ToUtf8(dialog.caption) + "\n" + sys::ToUtf8(dialog.text) + "\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  if (Observer()) Observer()(dialog);
}

}  // namespace ui::console
