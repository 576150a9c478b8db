#include "tests/e2e_update/registry_file.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

std::string RegString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

void WriteRegistryFile(const std::string& path, const std::string& database_dir,
                       const std::string& tools_dir) {
  std::ofstream out(path, std::ios::binary);
  out << "Windows Registry Editor Version 5.00\n\n"
      << "[HKEY_LOCAL_MACHINE\\Software\\Velda\\V2013]\n"
      << "\"Database\"=" << RegString(database_dir) << "\n"
      << "\"Tools\"=" << RegString(tools_dir) << "\n\n"
      << "[HKEY_LOCAL_MACHINE\\Software\\Pdx\\Aliases\\VELDA13]\n"
      << "\"TYPE\"=\"STANDARD\"\n"
      << "\"PATH\"=" << RegString(database_dir) << "\n";
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
