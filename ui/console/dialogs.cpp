#include "ui/dialogs.h"

#include "ui/console/dialog_log.h"

namespace ui {

// Nobody can answer on a console: the dialog is shown and counts as confirmed.
int MessageDlgPosHelp(std::u16string_view message, TMsgDlgType /*type*/,
                      const TMsgDlgButtons& /*buttons*/, int /*help_context*/, int /*x*/, int /*y*/,
                      std::u16string_view /*help_file_name*/) {
  console::ShowDialog({.exception = false, .caption = u"Error", .text = std::u16string(message)});
  return mrOk;
}

}  // namespace ui
