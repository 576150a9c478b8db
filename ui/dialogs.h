#pragma once

#include <set>
#include <string>
#include <string_view>

namespace ui {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };
inline constexpr TMsgDlgType mtError = TMsgDlgType::mtError;

enum class TMsgDlgBtn { mbYes, mbNo, mbOK, mbCancel };
inline constexpr TMsgDlgBtn mbOK = TMsgDlgBtn::mbOK;
using TMsgDlgButtons = std::set<TMsgDlgBtn>;

inline constexpr int mrOk = 1;

// A modal message dialog captioned after its type ("Error" for mtError) with the type's icon and
// the given buttons. X and Y of -1 centre it on the screen. Returns the button pressed.
// Only mtError with mbOK is supported.
int MessageDlgPosHelp(std::u16string_view message, TMsgDlgType type, const TMsgDlgButtons& buttons,
                      int help_context, int x, int y, std::u16string_view help_file_name);

}  // namespace ui
