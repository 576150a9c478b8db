#pragma once

#include <string>

// The roaming application-data folder.
inline constexpr int CSIDL_APPDATA = 26;

// The path of a shell special folder (a CSIDL number) exactly as the shell gives it, never
// created by this call; "" when the shell cannot give it.
std::u16string GetSpecialFolderPath(int folder);
