#pragma once

#include <string>
#include <vector>

#include "pdx/format/header.h"
#include "pdx/index/index_def.h"
#include "pdx/index/secondary_files.h"
#include "pdx/index/secondary_layout.h"
#include "pdx/storage/env.h"

namespace pdx {

// Index flags of X/XG header byte 0x55 (see FORMAT.md).
inline constexpr int kIndexCaseInsensitiveFlag = 0x01;
inline constexpr int kIndexDescendingFlag = 0x10;
inline constexpr int kIndexUniqueFlag = 0x20;

// One secondary index found beside a table.
struct FoundSecondaryIndex {
  SecondaryFiles files;
  SecondaryDefinition definition;
  TableHeader x_header;
  // Not maintained and laid out for the table before it had its key: out of date.
  bool built_without_key = false;
};

// Reads the definition of the index in `files` against the table whose header is `db`.
// Throws Error kCorrupt naming the file when the .X header does not describe an index of
// that table.
FoundSecondaryIndex ReadSecondaryIndex(Env& env, const SecondaryFiles& files,
                                       const TableHeader& db);

// Every secondary index beside the table `db_path`.
std::vector<FoundSecondaryIndex> ReadSecondaryIndexes(Env& env, const std::string& db_path,
                                                      const TableHeader& db);

// How Table::Indexes() lists a secondary index.
IndexDef ToIndexDef(const SecondaryDefinition& definition, const TableHeader& db);

}  // namespace pdx
