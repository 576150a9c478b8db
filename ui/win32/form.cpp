#include "ui/form.h"

#include <algorithm>
#include <stdexcept>

#include "ui/label.h"
#include "ui/win32/native.h"

namespace ui {

namespace {

constexpr DWORD kFormStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = WS_EX_WINDOWEDGE;

TForm* FormOf(HWND window) {
  return reinterpret_cast<TForm*>(GetWindowLongPtrW(window, GWLP_USERDATA));
}

TLabel* LabelOf(TForm& form, HWND window) {
  for (TLabel* label : form.Labels()) {
    if (reinterpret_cast<HWND>(label->Handle()) == window) return label;
  }
  return nullptr;
}

LRESULT CALLBACK FormProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* create = reinterpret_cast<CREATESTRUCTW*>(lparam);
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
  }
  TForm* form = FormOf(window);
  if (form == nullptr) return DefWindowProcW(window, message, wparam, lparam);
  switch (message) {
    case WM_ERASEBKGND: {
      RECT client;
      GetClientRect(window, &client);
      HBRUSH brush = CreateSolidBrush(ToColorRef(form->Color));
      FillRect(reinterpret_cast<HDC>(wparam), &client, brush);
      DeleteObject(brush);
      return 1;
    }
    case WM_CTLCOLORSTATIC: {
      auto dc = reinterpret_cast<HDC>(wparam);
      TLabel* label = LabelOf(*form, reinterpret_cast<HWND>(lparam));
      SetTextColor(dc, ToColorRef(label != nullptr ? label->Font.Color : form->Font.Color));
      SetBkColor(dc, ToColorRef(form->Color));
      SetDCBrushColor(dc, ToColorRef(form->Color));
      return reinterpret_cast<LRESULT>(GetStockObject(DC_BRUSH));
    }
    case WM_CLOSE:
      form->Close();
      return 0;
    default:
      return DefWindowProcW(window, message, wparam, lparam);
  }
}

void RegisterFormClass(const std::wstring& name) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW existing{};
  existing.cbSize = sizeof(existing);
  if (GetClassInfoExW(instance, name.c_str(), &existing)) return;
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = FormProc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconW(instance, L"MAINICON");
  window_class.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  window_class.lpszClassName = name.c_str();
  if (RegisterClassExW(&window_class) == 0) {
    throw std::runtime_error("Cannot register the window class");
  }
}

HFONT CreateFace(const TFont& font, const std::wstring& face) {
  return CreateFontW(-font.Height, 0, 0, 0, font.Bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE,
                     DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     DEFAULT_PITCH | FF_SWISS, face.c_str());
}

// The face the system actually chose for `font`.
std::wstring RealizedFace(HFONT font) {
  HDC dc = GetDC(nullptr);
  HGDIOBJ old = SelectObject(dc, font);
  wchar_t name[LF_FACESIZE] = {};
  GetTextFaceW(dc, LF_FACESIZE, name);
  SelectObject(dc, old);
  ReleaseDC(nullptr, dc);
  return name;
}

// The requested face, or where the system lacks it a similar sans-serif face of about its
// width, so that the texts keep fitting their boxes. The system's own substitute comes last.
HFONT MakeFont(const TFont& font) {
  const std::wstring requested = Wide(font.Name);
  for (const std::wstring& face :
       {requested, std::wstring(L"Microsoft Sans Serif"), std::wstring(L"Arial"),
        std::wstring(L"Liberation Sans"), std::wstring(L"DejaVu Sans Condensed")}) {
    HFONT candidate = CreateFace(font, face);
    if (candidate != nullptr && _wcsicmp(RealizedFace(candidate).c_str(), face.c_str()) == 0) {
      return candidate;
    }
    if (candidate != nullptr) DeleteObject(candidate);
  }
  return CreateFace(font, requested);
}

}  // namespace

TForm::Native::~Native() {
  if (window != nullptr) DestroyWindow(window);
}

TLabel::Native::~Native() {
  if (window != nullptr) DestroyWindow(window);
  if (font != nullptr) DeleteObject(font);
}

TForm::TForm() : native_(std::make_unique<Native>()) {}

TForm::~TForm() = default;

void TForm::SetCaption(std::u16string_view caption) {
  caption_ = caption;
  if (native_->window != nullptr) SetWindowTextW(native_->window, Wide(caption_).c_str());
}

std::uintptr_t TForm::Handle() const {
  return reinterpret_cast<std::uintptr_t>(native_->window);
}

void TForm::CreateNative() {
  if (native_->window != nullptr) return;
  std::wstring class_name = Wide(ClassName);
  RegisterFormClass(class_name);
  RECT frame{0, 0, ClientWidth, ClientHeight};
  AdjustWindowRectEx(&frame, kFormStyle, FALSE, kFormExStyle);
  native_->window = CreateWindowExW(kFormExStyle, class_name.c_str(), Wide(caption_).c_str(),
                                    kFormStyle, CW_USEDEFAULT, CW_USEDEFAULT,
                                    frame.right - frame.left, frame.bottom - frame.top,
                                    ApplicationWindow(), nullptr, GetModuleHandleW(nullptr), this);
  if (native_->window == nullptr) throw std::runtime_error("Cannot create the window");
  for (TLabel* label : labels_) label->CreateNative();
}

// Centred on the whole desktop, but never left of or above its top-left corner.
void TForm::PlaceOnDesktop() {
  RECT frame;
  GetWindowRect(native_->window, &frame);
  int width = frame.right - frame.left;
  int height = frame.bottom - frame.top;
  int desktop_left = GetSystemMetrics(SM_XVIRTUALSCREEN);
  int desktop_top = GetSystemMetrics(SM_YVIRTUALSCREEN);
  int left = desktop_left + (GetSystemMetrics(SM_CXVIRTUALSCREEN) - width) / 2;
  int top = desktop_top + (GetSystemMetrics(SM_CYVIRTUALSCREEN) - height) / 2;
  SetWindowPos(native_->window, nullptr, std::max(left, desktop_left), std::max(top, desktop_top),
               0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void TForm::Show() {
  if (visible_) return;
  Dispatch([this] {
    CreateNative();
    if (OnShow) OnShow(this);
  });
  if (native_->window == nullptr) return;
  PlaceOnDesktop();
  ShowWindow(native_->window, SW_SHOWNORMAL);
  UpdateWindow(native_->window);
  visible_ = true;
}

void TForm::Hide() {
  if (native_->window != nullptr) ShowWindow(native_->window, SW_HIDE);
  visible_ = false;
}

TLabel::TLabel(TForm& parent) : parent_(parent), native_(std::make_unique<Native>()) {
  parent_.AddLabel(this);
  if (parent_.Handle() != 0) CreateNative();
}

TLabel::~TLabel() {
  parent_.RemoveLabel(this);
}

std::uintptr_t TLabel::Handle() const {
  return reinterpret_cast<std::uintptr_t>(native_->window);
}

void TLabel::CreateNative() {
  if (native_->window != nullptr) return;
  DWORD style = WS_CHILD | WS_VISIBLE | SS_NOPREFIX | (WordWrap ? SS_LEFT : SS_LEFTNOWORDWRAP);
  native_->window = CreateWindowExW(0, L"STATIC", Wide(caption_).c_str(), style, Left, Top, Width,
                                    Height, reinterpret_cast<HWND>(parent_.Handle()), nullptr,
                                    GetModuleHandleW(nullptr), nullptr);
  if (native_->window == nullptr) throw std::runtime_error("Cannot create a label");
  native_->font = MakeFont(Font);
  SendMessageW(native_->window, WM_SETFONT, reinterpret_cast<WPARAM>(native_->font), FALSE);
  FitToText();
}

void TLabel::SetCaption(std::u16string_view caption) {
  caption_ = caption;
  if (native_->window == nullptr) return;
  SetWindowTextW(native_->window, Wide(caption_).c_str());
  FitToText();
}

// An auto-sized label takes the size of its text; a wrapping one keeps its stored width.
void TLabel::FitToText() {
  if (!AutoSize || native_->window == nullptr) return;
  HDC dc = GetDC(native_->window);
  HGDIOBJ old_font = SelectObject(dc, native_->font);
  std::wstring text = Wide(caption_);
  RECT box{0, 0, WordWrap ? Width : 0, 0};
  UINT format =
      DT_CALCRECT | DT_NOPREFIX | DT_EXPANDTABS | (WordWrap ? DT_WORDBREAK : DT_SINGLELINE);
  DrawTextW(dc, text.empty() ? L" " : text.c_str(), -1, &box, format);
  SelectObject(dc, old_font);
  ReleaseDC(native_->window, dc);
  if (!WordWrap) Width = box.right - box.left;
  Height = box.bottom - box.top;
  SetWindowPos(native_->window, nullptr, Left, Top, Width, Height, SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace ui
