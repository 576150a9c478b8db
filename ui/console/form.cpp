#include "ui/form.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "sys/text.h"
#include "ui/application.h"
#include "ui/console/native.h"
#include "ui/label.h"

namespace ui {

TForm::TForm() : native_(std::make_unique<Native>()) {}

TForm::~TForm() = default;

void TForm::SetCaption(std::u16string_view caption) {
  caption_ = caption;
}

// The console presentation of a window: its caption, then its labels from top to bottom.
void TForm::Show() {
  if (visible_) return;
  Dispatch([this] {
    if (OnShow) OnShow(this);
  });
  visible_ = true;
  std::vector<const TLabel*> lines(labels_.begin(), labels_.end());
  std::ranges::stable_sort(lines, {}, [](const TLabel* label) { return label->Top; });
  std::string out = sys::ToUtf8(caption_) + "\n";
  for (const TLabel* label : lines) out += "  " + sys::ToUtf8(label->Caption()) + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void TForm::Hide() {
  visible_ = false;
}

std::uintptr_t TForm::Handle() const {
  return 0;
}

TLabel::TLabel(TForm& parent) : parent_(parent), native_(std::make_unique<Native>()) {
  parent_.AddLabel(this);
}

TLabel::~TLabel() {
  parent_.RemoveLabel(this);
}

std::uintptr_t TLabel::Handle() const {
  return 0;
}

void TLabel::SetCaption(std::u16string_view caption) {
  caption_ = caption;
}

}  // namespace ui
