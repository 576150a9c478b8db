/*
 * Exports Paradox tables as CSV, JSON Lines, an SQL script or an SQLite database. The arguments
 * become options, the options a list of table paths, and every table is opened and checked before
 * any output is begun, so that a damaged table or a clash of names stops the run early. Copy then
 * feeds each table to a writer, which is made per table or shared by all of them, depending on the
 * format. Output to a named file is built under a pending name and committed once it is whole.
 * Errors travel up as exceptions, and only RunPdxexport turns them into exit statuses.
 */
#include "tools/pdxexport/pdxexport.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>

#include "pdx/error.h"
#include "pdx/table.h"
#include "pdx/table_integrity.h"
#include "tools/table_export/csv_writer.h"
#include "tools/table_export/jsonl_writer.h"
#include "tools/table_export/sink.h"
#include "tools/table_export/sql_writer.h"
#include "tools/table_export/sqlite_writer.h"
#include "tools/table_export/table_shape.h"

namespace {

using table_export::TableShape;

enum class Format { kCsv, kJsonl, kSql, kSqlite };

// Goes to `out` for --help and to `err` after a UsageError; its option names and defaults must be
// kept in step with Parse and Options.
constexpr char kUsage[] =
    "usage: pdxexport [--format csv|jsonl|sql|sqlite] [--output PATH] "
    "[--dialect standard|postgresql] TABLE.DB|DIR ...\n"
    "Writes every record of the tables (every table of a directory) as CSV (the default), JSON\n"
    "Lines, an SQL script or an SQLite database, text in UTF-8.\n"
    "  --format   csv, jsonl: one file per table; sql: one script; sqlite: one database file\n"
    "  --output   the file; for several CSV or JSON Lines tables (or a name ending in /), the\n"
    "             folder, made if missing.\n"
    "             Without it, a single table (or the SQL script) goes to standard output.\n"
    "  --dialect  for --format sql: standard (SQLite; binary data as X'..', the default) or\n"
    "             postgresql (binary data as '\\x..' into BYTEA)\n";

struct Options {
  Format format = Format::kCsv;
  table_export::SqlDialect dialect = table_export::SqlDialect::kStandard;
  // Empty means standard output, which Export refuses for SQLite and for several CSV or JSON Lines
  // tables.
  std::string output;
  std::vector<std::string> inputs;
};

// Sets a wrong command line (status 2, usage shown) apart from a failed export (status 1). It
// derives from std::runtime_error, so its handler must stand before the one for std::exception.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Changes only ASCII letters, 'T' (84) to 't' (116); the bytes of other UTF-8 characters pass
// unchanged, so accented capitals do not match their small forms.
std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return s;
}

// The name must be longer than the extension: "A.DB" passes, a bare ".db" does not, and substr
// never starts before the beginning.
bool EndsWithDb(const std::string& name) {
  return name.size() > 3 && Lower(name.substr(name.size() - 3)) == ".db";
}

// "data" and "data/" both give "data/A.DB"; a backslash counts as a separator on every platform.
std::string Join(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  const char last = dir.back();
  return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

// Takes "--format sql" and "--format=sql" alike. When an option is repeated the last one wins;
// whatever is no option is an input, kept in the order given.
Options Parse(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    std::string value;
    const bool takes_value = a == "--format" || a == "--output" || a == "-o" || a == "--dialect";
    // Splits at the first '=' only, so "--output=a=b.csv" gives "a=b.csv". A path such as "x=1.db"
    // has no leading "--" and stays whole.
    if (const auto eq = a.find('='); a.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (takes_value) {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      // Steps past the value, so that the loop does not take it for an input; a value may itself
      // begin with '-'.
      value = args[++i];
    }
    if (a == "--format") {
      if (value == "csv") {
        o.format = Format::kCsv;
      } else if (value == "jsonl") {
        o.format = Format::kJsonl;
      } else if (value == "sql") {
        o.format = Format::kSql;
      } else if (value == "sqlite") {
        o.format = Format::kSqlite;
      } else {
        throw UsageError("unknown format \"" + value + "\" (csv, jsonl, sql or sqlite)");
      }
    } else if (a == "--output" || a == "-o") {
      o.output = value;
    } else if (a == "--dialect") {
      if (value == "standard") {
        o.dialect = table_export::SqlDialect::kStandard;
      } else if (value == "postgresql") {
        o.dialect = table_export::SqlDialect::kPostgresql;
      } else {
        throw UsageError("unknown dialect \"" + value + "\" (standard or postgresql)");
      }
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" does not come here: it is taken as a path.
      throw UsageError("unknown option " + a);
    } else {
      o.inputs.push_back(a);
    }
  }
  if (o.inputs.empty()) throw UsageError("no table or directory given");
  return o;
}

// The tables named: a directory stands for each .DB file in it, in order of name.
std::vector<std::string> TablePaths(pdx::Env& env, const std::vector<std::string>& inputs) {
  std::vector<std::string> paths;
  for (const auto& input : inputs) {
    // What is not a folder is passed on whatever its extension, and is left for OpenSource to
    // open.
    if (!env.DirectoryExists(input)) {
      paths.push_back(input);
      continue;
    }
    std::vector<std::string> names;
    for (const auto& name : env.ListDirectory(input))
      if (EndsWithDb(name) && !env.DirectoryExists(Join(input, name))) names.push_back(name);
    if (names.empty()) throw std::runtime_error(input + ": no tables (.DB files) in this folder");
    // Only the names within one folder are sorted; the inputs themselves keep their order from the
    // command line.
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
    for (const auto& name : names) paths.push_back(Join(input, name));
  }
  return paths;
}

// Keeps the table open from its check until Copy reads it, together with the shape the writers and
// Progress use.
struct Source {
  std::unique_ptr<pdx::Table> table;
  TableShape shape;
};

// Opens a table and refuses it, before anything is written, where its records could not all be
// read as they are.
Source OpenSource(pdx::Env& env, const std::string& path, std::FILE* err) {
  Source s;
  s.table = pdx::Table::Open(env, path, pdx::OpenMode::kShared);
  const pdx::TableInfo& info = s.table->info();
  s.table->Scan();  // refuses an encrypted table, in the engine's words
  const std::vector<std::string> damage = s.table->FindDamage();
  if (!damage.empty()) {
    std::string message = info.path + ": the table cannot be read whole, so it is not exported: ";
    for (std::size_t i = 0; i < damage.size(); ++i) message += (i > 0 ? "; " : "") + damage[i];
    throw pdx::Error(pdx::Error::Kind::kCorrupt, message + pdx::RepairAdvice(info.path));
  }
  std::vector<std::string> dropped;
  s.shape = table_export::ShapeOf(*s.table, dropped);
  // What ShapeOf reports here is only a warning: the export goes on.
  for (const auto& line : dropped) std::fprintf(err, "pdxexport: warning: %s\n", line.c_str());
  return s;
}

// A path made from a plain std::string would be read in the ANSI code page on Windows; char8_t
// marks the bytes as UTF-8.
std::filesystem::path FsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

// One line on `err`, rewritten in place, for tables of 100,000 records or more. It holds a
// reference to the shape, which must outlive it. With 150,000 records it shows 65,536 and 131,072,
// then Done shows 150,000 and ends the line.
class Progress {
 public:
  Progress(std::FILE* err, bool shown, const TableShape& table)
      : err_(err), shown_(shown && table.record_count >= kLarge), table_(table) {}
  void Count(std::uint64_t done) {
    if (shown_ && done % kStep == 0) Show(done, "");
  }
  void Done(std::uint64_t done) {
    if (shown_) Show(done, "\n");
  }

 private:
  static constexpr std::uint64_t kLarge = 100'000;
  static constexpr std::uint64_t kStep = 1 << 16;
  void Show(std::uint64_t done, const char* end) {
    std::fprintf(err_, "\rpdxexport: %s: %llu of %llu records%s", table_.name.c_str(),
                 static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(table_.record_count), end);
    // The text has no line break until Done, so it is flushed to appear at once.
    std::fflush(err_);
  }
  std::FILE* err_;
  bool shown_;
  const TableShape& table_;
};

// Calls Begin, then Row for each record, then End. It does not finish the output as a whole, so
// one writer can take several tables in turn.
void Copy(Source& source, table_export::TableWriter& writer, std::FILE* err, bool progress) {
  writer.Begin(source.shape);
  Progress shown(err, progress, source.shape);
  auto cursor = source.table->Scan();
  pdx::Row row;
  std::uint64_t done = 0;
  while (cursor->Next(row)) {
    writer.Row(row);
    shown.Count(++done);
  }
  shown.Done(done);
  writer.End();
}

std::unique_ptr<table_export::TableWriter> TextWriter(Format format, table_export::Sink& sink,
                                                      table_export::SqlDialect dialect) {
  switch (format) {
    case Format::kCsv:
      return std::make_unique<table_export::CsvWriter>(sink);
    case Format::kJsonl:
      return std::make_unique<table_export::JsonlWriter>(sink);
    // Export calls this only for CSV and JSON Lines; any other format would get the SQL writer.
    default:
      return std::make_unique<table_export::SqlWriter>(sink, dialect);
  }
}

// Refuses what it can from the options alone before it opens a table, then follows one of three
// ways: a file per table, one SQL script, or one SQLite database.
int Export(const Options& o, std::FILE* out, std::FILE* err, bool progress) {
  pdx::Env& env = pdx::Env::Default();
  if (o.format == Format::kSqlite && !table_export::SqliteAvailable())
    table_export::OpenSqliteWriter(o.output);  // says why, and what to do instead
  if (o.format == Format::kSqlite && o.output.empty())
    throw UsageError("--format sqlite needs --output FILE");
  const bool per_table_files = o.format == Format::kCsv || o.format == Format::kJsonl;
  if (!per_table_files && !o.output.empty() && env.DirectoryExists(o.output))
    throw UsageError(o.output + " is a folder; --output names the file to write");

  std::vector<Source> sources;
  std::set<std::string> names;
  for (const auto& path : TablePaths(env, o.inputs)) {
    sources.push_back(OpenSource(env, path, err));
    // Names are compared without regard to ASCII case, as "Orders.csv" and "ORDERS.csv" are the
    // same file on many file systems.
    if (!names.insert(Lower(sources.back().shape.name)).second)
      throw std::runtime_error(path +
                               ": another table of that name is exported too; export them "
                               "one at a time");
  }

  if (per_table_files) {
    const char* extension = o.format == Format::kCsv ? ".csv" : ".jsonl";
    if (o.output.empty()) {
      if (sources.size() > 1)
        throw UsageError("several tables need --output FOLDER (one file each)");
      table_export::StdioSink sink(out);
      auto writer = TextWriter(o.format, sink, o.dialect);
      // There is exactly one source here: Parse requires an input and TablePaths throws for a
      // folder without tables.
      Copy(sources[0], *writer, err, progress);
      writer->Finish();
      sink.Flush();
      return 0;
    }
    // Every file is renamed into place only once all are whole.
    std::vector<std::unique_ptr<table_export::PendingFile>> files;
    // A single table goes to "out/NAME.csv" for "--output out/", but to "out.csv" for "--output
    // out.csv". The output is not empty here, so back() is valid.
    const bool to_folder = sources.size() > 1 || env.DirectoryExists(o.output) ||
                           o.output.back() == '/' || o.output.back() == '\\';
    if (to_folder) std::filesystem::create_directories(FsPath(o.output));
    for (auto& source : sources) {
      files.push_back(std::make_unique<table_export::PendingFile>(
          env, to_folder ? Join(o.output, source.shape.name + extension) : o.output));
      auto writer = TextWriter(o.format, *files.back(), o.dialect);
      Copy(source, *writer, err, progress);
      writer->Finish();
      files.back()->Close();
    }
    for (auto& file : files) file->Commit();
    return 0;
  }

  if (o.format == Format::kSql) {
    if (o.output.empty()) {
      table_export::StdioSink sink(out);
      table_export::SqlWriter writer(sink, o.dialect);
      for (auto& source : sources) Copy(source, writer, err, progress);
      sink.Flush();
      return 0;
    }
    table_export::PendingFile file(env, o.output);
    table_export::SqlWriter writer(file, o.dialect);
    for (auto& source : sources) Copy(source, writer, err, progress);
    file.Close();
    file.Commit();
    return 0;
  }

  table_export::PendingName name(env, o.output);
  // SQLite opens an existing file rather than starting it anew, so a leftover would mix its tables
  // with the new ones.
  if (env.FileExists(name.temporary())) env.Remove(name.temporary());  // left by a crash
  {
    // The inner scope destroys the writer before Commit gives the database its final name.
    auto writer = table_export::OpenSqliteWriter(name.temporary());
    for (auto& source : sources) Copy(source, *writer, err, progress);
    writer->Finish();
  }
  name.Commit();
  return 0;
}

}  // namespace

int RunPdxexport(const std::vector<std::string>& args, std::FILE* out, std::FILE* err,
                 bool err_is_terminal) {
  // Looked for before Parse, so help is given even beside a wrong option.
  for (const auto& a : args) {
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, out);
      return 0;
    }
  }
  Options options;
  try {
    options = Parse(args);
    return Export(options, out, err, err_is_terminal);
  } catch (const UsageError& e) {
    std::fprintf(err, "pdxexport: %s\n%s", e.what(), kUsage);
    return 2;
  } catch (const std::exception& e) {
    // Puts the output written so far ahead of the message where both go to one terminal.
    std::fflush(out);
    std::fprintf(err, "pdxexport: %s\n", e.what());
    return 1;
  }
}
