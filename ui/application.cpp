#include "ui/application.h"

#include <stdexcept>

namespace ui {

TApplication& Application() {
  static TApplication application;
  return application;
}

void TApplication::SetTitle(std::u16string_view title) {
  title_ = title;
  TitleChanged();
}

void TApplication::HandleUnknownException() {
  HandleException(std::runtime_error("Unknown error"));
}

void TApplication::ReleaseForms() {
  main_form_ = nullptr;
  // Newest first, as windows created later may refer to earlier ones.
  while (!forms_.empty()) forms_.pop_back();
}

}  // namespace ui
