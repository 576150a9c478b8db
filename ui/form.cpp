#include "ui/form.h"

#include <algorithm>

#include "ui/application.h"

namespace ui {

void TForm::AddLabel(TLabel* label) {
  labels_.push_back(label);
}

void TForm::RemoveLabel(TLabel* label) {
  std::erase(labels_, label);
}

void TForm::Close() {
  if (Application().MainForm() == this) {
    Application().Terminate();
  } else {
    Hide();
  }
}

}  // namespace ui
