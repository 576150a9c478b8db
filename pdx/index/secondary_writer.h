#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pdx/format/header.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/index/secondary_records.h"
#include "pdx/storage/env.h"

namespace pdx {

// What the .X and .Y files of one index are written from.
struct SecondaryWriteInput {
  const TableHeader* db = nullptr;  // the table as it will be after the change
  const SecondaryDefinition* definition = nullptr;
  const SecondaryRecords* builder = nullptr;  // finished
  // The index's current headers, whose uninterpreted bytes are carried over; null for a new
  // index.
  const TableHeader* previous_x = nullptr;
  const TableHeader* previous_y = nullptr;
  std::string x_name;  // file names stored in the headers, e.g. "Landcodes.XG0"
  std::string y_name;
};

// Whether the files are flushed to disk before they are closed, or left for the caller to flush.
enum class Flush { kNow, kByCaller };
// Writes both files at the given paths (created or truncated): the .X a block at a time as the
// records come, so memory does not grow with the index.
void WriteSecondaryFiles(Env& env, const SecondaryWriteInput& in, const std::string& x_path,
                         const std::string& y_path, Flush flush = Flush::kNow);
// The same into an .X the caller created, then a .Y from `create_y`; both closed here.
void WriteSecondaryFiles(const SecondaryWriteInput& in, WritableFile& x,
                         const std::function<std::unique_ptr<WritableFile>()>& create_y,
                         Flush flush = Flush::kNow);
// The size of the .X that WriteSecondaryFiles writes of `in`.
std::uint64_t SecondaryXFileSize(const SecondaryWriteInput& in);

}  // namespace pdx
