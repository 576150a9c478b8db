#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pdx/storage/env.h"

namespace pdx {

// What a secondary index file's extension says: .Xnn/.Ynn (nn = the DB field number in two hex
// digits) or .XGn/.YGn (n one hex digit), in any letter case.
struct SecondaryFileKind {
  bool named = false;
  bool tree = false;  // .Y rather than .X
  int number = 0;
};

std::optional<SecondaryFileKind> ParseSecondaryExtension(std::string_view extension);

// ".X06", ".YG0"...; lower case when the table's own extension is (".db").
std::string SecondaryExtension(const SecondaryFileKind& kind, bool lower_case);
// Whether a table's index files take lower-case extensions: its own ends in a small letter.
bool LowerCaseExtension(const std::string& db_path);

// The two files of one secondary index beside a table.
struct SecondaryFiles {
  SecondaryFileKind kind;  // of the .X file
  std::string x_path;
  std::string y_path;  // empty when the .Y file is missing
};

// Every .X file beside the table `db_path`, matched without regard to letter case, each with
// its .Y when there is one; in file-name order.
std::vector<SecondaryFiles> FindSecondaryFiles(Env& env, const std::string& db_path);

// The .Y files beside the table that have no .X file (left over; removed with the index).
std::vector<std::string> FindOrphanSecondaryTrees(Env& env, const std::string& db_path);

// Splits a path into directory (with its trailing separator, or empty), stem and extension
// (with its dot, or empty).
struct PathParts {
  std::string dir;
  std::string stem;
  std::string extension;
};
PathParts SplitTablePath(const std::string& path);

}  // namespace pdx
