#pragma once

#include <string>
#include <string_view>

namespace sys {

// Paths are Windows-style texts: "\" separates directories on every platform, and on POSIX "/"
// does too.

// True when a file (not a directory) of that name exists; links are followed. On POSIX the
// file's own name is matched without regard to letter case, as Windows and the database engine
// match it; the directories above it are taken as written.
bool FileExists(std::u16string_view path);
// True when a directory of that name exists; links are followed.
bool DirectoryExists(std::u16string_view path);
// Creates the directory and every missing parent; true when the directory exists afterwards.
bool ForceDirectories(std::u16string_view path);
// `path` with "\" appended unless it already ends in "\"; "" gives "\".
std::u16string IncludeTrailingPathDelimiter(std::u16string_view path);

}  // namespace sys
