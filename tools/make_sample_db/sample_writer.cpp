#include "tools/make_sample_db/sample_writer.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "pdx/error.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"

namespace sample {

std::vector<WrittenTable> WriteSampleDatabase(const std::string& directory,
                                              const Options& options) {
  SampleGenerator generator(options);
  const std::vector<SampleTable>& tables = generator.Tables();
  pdx::Env& env = pdx::Env::Default();

  std::error_code error;
  std::filesystem::create_directories(
      std::filesystem::path(std::u8string(directory.begin(), directory.end())), error);
  if (error) {
    throw std::runtime_error("cannot create the directory " + directory + ": " + error.message());
  }
  for (const SampleTable& table : tables) {
    if (!pdx::FindFile(env, directory, table.file_name).empty()) {
      throw std::runtime_error(directory + " holds " + table.file_name +
                               " already; give an empty or new directory");
    }
  }

  std::vector<WrittenTable> written;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    const SampleTable& table = tables[t];
    const std::string path = directory + "/" + table.file_name;
    // Counted first (the header holds the count), then written as produced again.
    std::uint32_t count = 0;
    generator.Rows(t, [&count](const pdx::Row&) { ++count; });
    pdx::TableCreator creator(env, path, table.spec, count);
    generator.Rows(t, [&creator](const pdx::Row& row) { creator.Add(row); });
    creator.Finish();
    WrittenTable& result = written.emplace_back();
    result.file_name = table.file_name;
    result.records = count;
    for (const pdx::SecondaryIndexSpec& index : table.indexes) {
      const std::string name = index.name.empty() ? index.fields.front() : index.name;
      try {
        pdx::Table::Open(env, path, pdx::OpenMode::kExclusive)->CreateSecondaryIndex(index);
        result.indexes.push_back(name);
      } catch (const pdx::Error& e) {
        // The tables are still worth having without it; the caller says so.
        result.missing_indexes.push_back(name + ": " + e.what());
      }
    }
  }
  return written;
}

}  // namespace sample
