#pragma once

#include <chrono>
#include <string_view>

// Fixed when the program is built. Only YearText feeds texts composed at run time; the year in
// AliasName, RegistryKeyPath and the application title is written out on purpose.
inline constexpr std::u16string_view AliasName = u"VELDA13";
inline constexpr std::u16string_view YearText = u"2013";
inline constexpr std::u16string_view RegistryKeyPath = u"\\Software\\Velda\\V2013";
inline constexpr std::u16string_view DatabaseValueName = u"Database";
inline constexpr std::u16string_view ToolsValueName = u"Tools";

inline constexpr std::u16string_view ApplicationTitle = u"Velda IB 2013 DB Update";

// How long a start waits for another workstation's update run (or a tool) to let go of the
// database before it gives up and says who holds it.
inline constexpr std::chrono::minutes UpdateLockWaitLimit{10};
