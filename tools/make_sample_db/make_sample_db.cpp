// make_sample_db: writes a database of the 2012 edition for trying and testing the update.
#include <charconv>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tools/make_sample_db/make_sample_db.h"
#include "tools/make_sample_db/sample_writer.h"

namespace {

constexpr const char* kUsage =
    "usage: make_sample_db [options] DIRECTORY\n"
    "Writes the eight tables of a 2012-edition database into DIRECTORY (created when missing;\n"
    "it must not hold any of them yet).\n"
    "  --taxpayers N     number of taxpayers in Belplichtige.DB (default 2500)\n"
    "  --seed N          seed of the generator (default 2012); equal seeds give equal records\n"
    "  --no-consulent    leave out Consulent.DB\n"
    "  --duplicate-code  Landcodes.DB holds the code DEU twice\n"
    "  --primary-index   Landcodes.DB is keyed on LANDCODE already\n"
    "  --fields-present  some 2013 fields exist already, in other letter case or of another\n"
    "                    type, and Landcodes.DB knows HRV under another name\n"
    "Exit status: 0 done, 1 error, 2 bad command line, 3 tables written but an index missing.\n";

// Thrown for mistakes on the command line only. MakeSampleDbMain catches it ahead of
// std::exception, from which it derives, so its handler must stay first or status 2 and the usage
// text would be lost.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Accepts text made up entirely of decimal digits. from_chars skips no blanks and takes no plus
// sign, the check on `end` refuses trailing text such as "12x", and an empty text or a number too
// large for long comes back as an error.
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
    // Moves `i` on to the value, so the loop's own ++i then steps past it. The value is taken
    // whatever it looks like: in "--seed --no-consulent" the second word goes to ParseNumber,
    // which refuses it.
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
      // Reached after all known options have been compared. A directory whose name starts with a
      // dash therefore has to be given as "./-name".
      line.options.fields_present = true;
    } else if (arg.starts_with("-")) {
      throw UsageError("unknown option " + std::string(arg));
    } else if (line.directory.empty()) {
      line.directory = arg;
    } else {
      throw UsageError("only one directory may be given");
    }
  }
  // An empty argument leaves `directory` empty as well, so it ends here just like a missing one.
  if (line.directory.empty()) throw UsageError("no directory given");
  return line;
}

// Reports each written table on stdout and each index that could not be made on stderr. A missing
// index does not stop the report; it is counted and turns the exit status into 3. Exceptions pass
// through to MakeSampleDbMain.
int Run(const CommandLine& line) {
  int missing = 0;
  for (const sample::WrittenTable& table :
       sample::WriteSampleDatabase(line.directory, line.options)) {
    std::string indexes;
    for (const std::string& index : table.indexes) indexes += ", index " + index;
    std::printf("%s: %zu records%s\n", table.file_name.c_str(), table.records, indexes.c_str());
    for (const std::string& why : table.missing_indexes) {
      std::fprintf(stderr, "make_sample_db: %s: index not created: %s\n", table.file_name.c_str(),
                   why.c_str());
      ++missing;
    }
  }
  return missing == 0 ? 0 : 3;
}

}  // namespace

int MakeSampleDbMain(int argc, char** argv) {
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
