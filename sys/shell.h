#pragma once

#include <cstdint>
#include <string>

namespace sys {

// The path of a shell special folder (a CSIDL number), as the shell gives it, without creating
// it; "" when the shell cannot give it. `owner` is the window that owns any dialog the shell
// shows. On POSIX only the roaming application-data folder (26) is known: $XDG_DATA_HOME when it
// is an absolute path, else $HOME/.local/share.
std::u16string SpecialFolderPath(std::uintptr_t owner, int folder);

}  // namespace sys
