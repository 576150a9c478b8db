#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "ui/graphics.h"

namespace ui {

class TForm;

// A line of text on a form, painted on the form's background colour and drawn from its left
// edge. An auto-sized label takes the size of its text; any other keeps its box and cuts off
// what does not fit.
class TLabel {
 public:
  explicit TLabel(TForm& parent);
  ~TLabel();
  TLabel(const TLabel&) = delete;
  TLabel& operator=(const TLabel&) = delete;

  int Left = 0;
  int Top = 0;
  int Width = 0;
  int Height = 0;
  bool AutoSize = true;
  bool WordWrap = false;
  TFont Font;

  const std::u16string& Caption() const { return caption_; }
  void SetCaption(std::u16string_view caption);

  TForm& Parent() const { return parent_; }
  // The native control, 0 when there is none.
  std::uintptr_t Handle() const;

  struct Native;

 private:
  friend class TForm;
  // Platform helpers: make the native control; size an auto-sized label to its text.
  void CreateNative();
  void FitToText();
  TForm& parent_;
  std::u16string caption_;
  std::unique_ptr<Native> native_;
};

}  // namespace ui
