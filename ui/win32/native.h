#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <string_view>

#include "ui/application.h"
#include "ui/form.h"
#include "ui/label.h"
#include "ui/timer.h"

namespace ui {

// On Windows wchar_t holds UTF-16 code units.
inline std::wstring Wide(std::u16string_view text) {
  return {text.begin(), text.end()};
}

inline COLORREF ToColorRef(TColor colour) {
  return RGB(colour.Red, colour.Green, colour.Blue);
}

struct GdiObjectDeleter {
  void operator()(HGDIOBJ object) const {
    if (object != nullptr) DeleteObject(object);
  }
};

struct TApplication::Native {
  ~Native();
  // The application's own window: owner of the forms and holder of the taskbar entry.
  HWND window = nullptr;
  std::map<UINT_PTR, TTimer*> timers;
  UINT_PTR next_timer_id = 1;
};

struct TTimer::Native {
  UINT_PTR id = 0;
  bool running = false;
};

struct TForm::Native {
  ~Native();
  HWND window = nullptr;
  HBRUSH background = nullptr;
};

struct TLabel::Native {
  ~Native();
  HWND window = nullptr;
  HFONT font = nullptr;
};

// Makes the application's window if there is none yet.
HWND ApplicationWindow();

}  // namespace ui
