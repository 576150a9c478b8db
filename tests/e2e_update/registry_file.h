#pragma once

#include <string>

// `text` as a quoted string value of the registry export format (backslashes and quotes escaped).
std::string RegString(const std::string& text);

// The console build's settings for one run of the update: a registry file in the export format
// with the values "Database" and "Tools" and the alias VELDA13 on `database_dir`. Throws when the
// file cannot be written.
void WriteRegistryFile(const std::string& path, const std::string& database_dir,
                       const std::string& tools_dir);

// The whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::string& path);
