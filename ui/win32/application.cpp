#include "ui/application.h"

#include "sys/text.h"
#include "ui/win32/native.h"

namespace ui {

namespace {

constexpr wchar_t kClassName[] = L"TApplication";

LRESULT CALLBACK ApplicationProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  TApplication& application = Application();
  switch (message) {
    case WM_TIMER: {
      auto& timers = application.native().timers;
      if (auto found = timers.find(wparam); found != timers.end()) found->second->Fire();
      return 0;
    }
    case WM_CLOSE:
      if (TForm* form = application.MainForm()) {
        form->Close();
      } else {
        application.Terminate();
      }
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

}  // namespace

HWND ApplicationWindow() {
  TApplication::Native& native = Application().native();
  if (native.window != nullptr) return native.window;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = ApplicationProc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, L"MAINICON");
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = kClassName;
  RegisterClassExW(&window_class);
  // A zero-sized window, visible once the application runs, so that the taskbar shows the title.
  int left = GetSystemMetrics(SM_CXSCREEN) / 2;
  int top = GetSystemMetrics(SM_CYSCREEN) / 2;
  native.window =
      CreateWindowExW(0, kClassName, Wide(Application().Title()).c_str(),
                      WS_POPUP | WS_CAPTION | WS_CLIPSIBLINGS | WS_SYSMENU | WS_MINIMIZEBOX, left,
                      top, 0, 0, nullptr, nullptr, instance, nullptr);
  return native.window;
}

TApplication::Native::~Native() {
  if (window != nullptr) DestroyWindow(window);
}

TApplication::TApplication() : native_(std::make_unique<Native>()) {}

TApplication::~TApplication() {
  ReleaseForms();
}

void TApplication::Initialize() {
  ApplicationWindow();
}

void TApplication::TitleChanged() {
  if (native_->window != nullptr) SetWindowTextW(native_->window, Wide(title_).c_str());
}

std::uintptr_t TApplication::Handle() const {
  return reinterpret_cast<std::uintptr_t>(ApplicationWindow());
}

void TApplication::Run() {
  terminated_ = false;
  if (main_form_ == nullptr) return;
  ShowWindow(ApplicationWindow(), SW_SHOWNOACTIVATE);
  main_form_->Show();
  // Without a window nobody could end the loop.
  if (main_form_->Handle() == 0) return;
  MSG message;
  while (!terminated_) {
    BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) {
      terminated_ = true;
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void TApplication::ProcessMessages() {
  MSG message;
  while (!terminated_ && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    if (message.message == WM_QUIT) {
      terminated_ = true;
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

void TApplication::Terminate() {
  PostQuitMessage(0);
}

void TApplication::HandleException(const std::exception& error) {
  std::wstring text = Wide(sys::ToUtf16(error.what()));
  HWND owner = main_form_ != nullptr && main_form_->Visible()
                   ? reinterpret_cast<HWND>(main_form_->Handle())
                   : ApplicationWindow();
  MessageBoxW(owner, text.c_str(), Wide(title_).c_str(), MB_OK | MB_ICONERROR);
}

}  // namespace ui
