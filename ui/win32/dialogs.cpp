#include "ui/dialogs.h"

#include "ui/win32/native.h"

namespace ui {

// A message box without owner is centred on the screen; task-modal disables the thread's
// windows while it is open.
int MessageDlgPosHelp(std::u16string_view message, TMsgDlgType /*type*/,
                      const TMsgDlgButtons& /*buttons*/, int /*help_context*/, int /*x*/, int /*y*/,
                      std::u16string_view /*help_file_name*/) {
  MessageBoxW(nullptr, Wide(message).c_str(), L"Error", MB_OK | MB_ICONERROR | MB_TASKMODAL);
  return mrOk;
}

}  // namespace ui
