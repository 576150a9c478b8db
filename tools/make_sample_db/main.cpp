// make_sample_db: writes a database of the 2012 edition for trying and testing the update.
#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "pdx/env.h"
#include "pdx/error.h"
#include "pdx/table.h"
#include "tools/make_sample_db/sample_database.h"

namespace {

constexpr const char* kUsage =
    "usage: make_sample_db [options] DIRECTORY\n"
    "Writes the eight tables of a 2012-edition database into DIRECTORY (created when missing;\n"
    "it must not hold any of them yet).\n"
    "  --taxpayers N     number of taxpayers in Belplichtige.DB (default 2500)\n"
    "  --seed N          seed of the generator (default 2012); equal seeds give equal files\n"
    "  --no-consulent    leave out Consulent.DB\n"
    "  --duplicate-code  Landcodes.DB holds the code DEU twice\n"
    "  --primary-index   Landcodes.DB is keyed on LANDCODE already\n"
    "  --fields-present  some 2013 fields exist already, in other letter case or of another\n"
    "                    type, and Landcodes.DB knows HRV under another name\n"
    "Exit status: 0 done, 1 error, 2 bad command line, 3 tables written but an index missing.\n";

struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

long ParseNumber(std::string_view option, const char* text) {
  long value = 0;
  const std::string_view digits(text);
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() || value < 0) {
    throw UsageError(std::string(option) + " needs a whole number, not \"" + text + "\"");
  }
  return value;
}

struct CommandLine {
  sample::Options options;
  std::string directory;
};

CommandLine Parse(int argc, char** argv) {
  CommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) throw UsageError(std::string(arg) + " needs a value");
      return argv[++i];
    };
    if (arg == "--taxpayers") {
      line.options.taxpayers = static_cast<int>(ParseNumber(arg, next()));
    } else if (arg == "--seed") {
      line.options.seed = static_cast<std::uint32_t>(ParseNumber(arg, next()));
    } else if (arg == "--no-consulent") {
      line.options.without_consulent = true;
    } else if (arg == "--duplicate-code") {
      line.options.duplicate_code = true;
    } else if (arg == "--primary-index") {
      line.options.primary_index = true;
    } else if (arg == "--fields-present") {
      line.options.fields_present = true;
    } else if (arg.starts_with("-")) {
      throw UsageError("unknown option " + std::string(arg));
    } else if (line.directory.empty()) {
      line.directory = arg;
    } else {
      throw UsageError("only one directory may be given");
    }
  }
  if (line.directory.empty()) throw UsageError("no directory given");
  return line;
}

std::string IndexName(const pdx::SecondaryIndexSpec& index) {
  return index.name.empty() ? index.fields.front() : index.name;
}

int Run(const CommandLine& line) {
  const std::vector<sample::SampleTable> tables = sample::MakeSampleDatabase(line.options);
  pdx::Env& env = pdx::Env::Default();

  const std::u8string dir8(line.directory.begin(), line.directory.end());
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(dir8), error);
  if (error) {
    throw std::runtime_error("cannot create the directory " + line.directory + ": " +
                             error.message());
  }
  // Check first, so that a refusal leaves no half-written database behind.
  for (const sample::SampleTable& table : tables) {
    if (!pdx::FindFile(env, line.directory, table.file_name).empty()) {
      throw std::runtime_error(line.directory + " holds " + table.file_name +
                               " already; give an empty or new directory");
    }
  }

  int missing_indexes = 0;
  for (const sample::SampleTable& table : tables) {
    const std::string path = line.directory + "/" + table.file_name;
    pdx::CreateTable(env, path, table.spec, table.rows);
    std::string built;
    for (const pdx::SecondaryIndexSpec& index : table.indexes) {
      try {
        pdx::Table::Open(env, path, pdx::OpenMode::kExclusive)->CreateSecondaryIndex(index);
        built += ", index " + IndexName(index);
      } catch (const pdx::Error& e) {
        // The tables are still worth having without it: say so and go on.
        std::fprintf(stderr, "make_sample_db: %s: index %s not created: %s\n",
                     table.file_name.c_str(), IndexName(index).c_str(), e.what());
        ++missing_indexes;
      }
    }
    std::printf("%s: %zu records%s\n", table.file_name.c_str(), table.rows.size(), built.c_str());
  }
  return missing_indexes == 0 ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(Parse(argc, argv));
  } catch (const UsageError& e) {
    std::fprintf(stderr, "make_sample_db: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "make_sample_db: %s\n", e.what());
    return 1;
  }
}
