#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ui/graphics.h"

namespace ui {

class TLabel;

// A top-level window with a single fixed frame, a system menu and a close button. Its native
// window is made when it is first shown; until then the layout below may be changed freely.
class TForm {
 public:
  TForm();
  virtual ~TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;

  // The window class name the platform registers; lets tools find the window.
  std::u16string ClassName = u"TForm";
  int ClientWidth = 300;
  int ClientHeight = 200;
  TColor Color{240, 240, 240};
  TFont Font;
  // Called right before the window becomes visible. Errors go to the application's exception
  // display.
  std::function<void(void*)> OnShow;

  const std::u16string& Caption() const { return caption_; }
  void SetCaption(std::u16string_view caption);

  // Asks the window to close. Closing the main window asks the application to end its message
  // loop; the request takes effect once control is back in that loop.
  void Close();

  // Runs OnShow and makes the window visible. Used by the application for its main window.
  void Show();
  void Hide();
  bool Visible() const { return visible_; }

  // The native window handle, 0 when there is none.
  std::uintptr_t Handle() const;

  // The form's labels, in the order they were created.
  const std::vector<TLabel*>& Labels() const { return labels_; }

  struct Native;

 private:
  friend class TLabel;
  // Platform helpers: make the native window and its labels; put it in its place.
  void CreateNative();
  void PlaceOnDesktop();
  void AddLabel(TLabel* label);
  void RemoveLabel(TLabel* label);

  std::u16string caption_;
  bool visible_ = false;
  std::vector<TLabel*> labels_;
  std::unique_ptr<Native> native_;
};

}  // namespace ui
