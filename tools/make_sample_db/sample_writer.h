#pragma once

#include <string>
#include <vector>

#include "tools/make_sample_db/sample_database.h"

namespace sample {

struct WrittenTable {
  std::string file_name;
  std::size_t records = 0;
  std::vector<std::string> indexes;          // secondary indexes built
  std::vector<std::string> missing_indexes;  // "NAME: why", for those the engine could not build
};

// Writes the sample database into `directory`, creating it when missing. Refuses, before writing
// anything, when the directory holds one of the tables already.
std::vector<WrittenTable> WriteSampleDatabase(const std::string& directory, const Options& options);

}  // namespace sample
