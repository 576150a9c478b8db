#include "tools/pdxsql/pdxsql.h"

#include <algorithm>
#include <exception>
#include <istream>
#include <ostream>
#include <stdexcept>

#include "db/field_text.h"
#include "db/session.h"
#include "db/sql_executor.h"
#include "db/sql_parser.h"
#include "pdx/table.h"
#include "sys/text.h"
#include "tools/database_hold.h"
#include "tools/table_export/csv_writer.h"
#include "tools/table_export/sql_writer.h"
#include "tools/table_export/table_shape.h"

namespace {

// One line per value: line breaks of memos are shown as "\n".
std::string Cell(const pdx::Field& field, const pdx::Value& value) {
  std::string text = sys::ToUtf8(db::FormatFieldText(field, value));
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string shown;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    if (text[i] == '\n' || text[i] == '\r') {
      shown += "\\n";
    } else {
      shown += text[i];
    }
  }
  return shown;
}

// Width on screen, counted in code points.
std::size_t Width(const std::string& text) {
  return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

void Pad(std::string& line, const std::string& text, std::size_t width) {
  line += text;
  const std::size_t w = Width(text);
  if (w < width) line.append(width - w, ' ');
}

// Wide enough for any value of the field's type; 0 where values have no such bound.
std::size_t TypeWidth(const pdx::Field& field) {
  using pdx::FieldType;
  switch (field.type) {
    case FieldType::kAlpha:
      return static_cast<std::size_t>(field.size);
    case FieldType::kShort:
      return 6;  // -32768
    case FieldType::kLong:
    case FieldType::kAutoinc:
      return 11;
    case FieldType::kDate:
      return 10;
    case FieldType::kTime:
      return 12;
    case FieldType::kTimestamp:
      return 23;
    case FieldType::kLogical:
      return 5;
    case FieldType::kBytes:
      return 2 * static_cast<std::size_t>(field.size);
    default:
      return 0;
  }
}

// The first rows are held to size the columns to what they show; a result with more rows than
// that gets columns as wide as the field types need and is printed as it is read. Either way the
// table is read once and never held whole.
constexpr std::size_t kHeldRows = 10'000;
constexpr std::size_t kHeldBytes = 4 << 20;

void PrintResult(db::SqlResult& result, std::ostream& out) {
  const auto& fields = result.Fields();
  std::vector<std::size_t> widths;
  for (const auto& field : fields) widths.push_back(Width(field.name));
  auto cells_of = [&](const pdx::Row& row) {
    std::vector<std::string> cells(fields.size());
    for (std::size_t i = 0; i < fields.size() && i < row.size(); ++i)
      cells[i] = Cell(fields[i], row[i]);
    return cells;
  };
  pdx::Row row;
  std::vector<std::vector<std::string>> held;
  std::size_t held_bytes = 0;
  std::size_t count = 0;
  auto rows = result.Rows();
  bool more = false;
  while (rows->Next(row)) {
    ++count;
    held.push_back(cells_of(row));
    for (std::size_t i = 0; i < fields.size(); ++i) {
      widths[i] = std::max(widths[i], Width(held.back()[i]));
      held_bytes += held.back()[i].size();
    }
    if (held.size() >= kHeldRows || held_bytes >= kHeldBytes) {
      more = true;
      break;
    }
  }
  if (more) {
    for (std::size_t i = 0; i < fields.size(); ++i)
      widths[i] = std::max(widths[i], TypeWidth(fields[i]));
  }
  // A line goes out in one write: the stream may pass every character on to C stdio.
  std::string line;
  auto print_line = [&](const std::vector<std::string>& cells) {
    line.clear();
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (i > 0) line += " | ";
      if (i + 1 < fields.size()) {
        Pad(line, cells[i], widths[i]);
      } else {
        line += cells[i];
      }
    }
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  };
  std::vector<std::string> names;
  for (const auto& field : fields) names.push_back(field.name);
  print_line(names);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out << "-+-";
    out << std::string(widths[i], '-');
  }
  out << '\n';
  for (const auto& cells : held) print_line(cells);
  held.clear();
  while (more && rows->Next(row)) {
    ++count;
    print_line(cells_of(row));
  }
  out << '(' << count << (count == 1 ? " row)\n" : " rows)\n");
}

constexpr char kUsage[] =
    "usage: pdxsql [--csv] DIR-OR-ALIAS [STATEMENT ...]\n"
    "Runs each statement on the tables of the directory or alias; without statements, one "
    "statement per line of standard input.\n"
    "  --csv   print the rows of a SELECT as CSV (RFC 4180, UTF-8) instead of a table\n"
    "Lines starting with a dot are the shell's own: .help lists them.\n";

constexpr char kHelp[] =
    ".tables          the tables of the database\n"
    ".schema [TABLE]  CREATE TABLE and CREATE INDEX of each table, or of one\n"
    ".help            this text\n"
    ".quit            ends the shell\n"
    "Any other line is one SQL statement of the engine's local SQL: SELECT, INSERT, DELETE,\n"
    "CREATE TABLE, ALTER TABLE ... ADD.\n";

struct Shell {
  std::u16string directory;
  bool csv = false;
  std::ostream& out;
  bool quit = false;
};

void PrintCsv(db::SqlResult& result, std::ostream& out) {
  table_export::OstreamSink sink(out);
  table_export::CsvWriter writer(sink);
  table_export::TableShape shape;
  shape.fields = result.Fields();
  writer.Begin(shape);
  auto rows = result.Rows();
  pdx::Row row;
  while (rows->Next(row)) writer.Row(row);
  sink.Flush();
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return s;
}

// The .DB files of the directory, in order of name.
std::vector<std::string> TableFiles(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& name : pdx::Env::Default().ListDirectory(dir))
    if (name.size() > 3 && Lower(name.substr(name.size() - 3)) == ".db") names.push_back(name);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return Lower(a) < Lower(b); });
  return names;
}

void PrintSchema(const std::string& path, std::ostream& out) {
  auto table = pdx::Table::Open(pdx::Env::Default(), path, pdx::OpenMode::kShared);
  std::vector<std::string> dropped;
  const table_export::TableShape shape = table_export::ShapeOf(*table, dropped);
  out << table_export::CreateTableSql(shape, table_export::SqlDialect::kStandard) << ";\n";
  for (const auto& index : table_export::CreateIndexSql(shape, false)) out << index << ";\n";
  for (const auto& line : dropped) out << "-- " << line << '\n';
}

void RunCommand(Shell& shell, const std::string& line) {
  const std::string dir = sys::ToUtf8(shell.directory);
  const auto space = line.find_first_of(" \t");
  const std::string command = line.substr(0, space);
  std::string argument;
  if (space != std::string::npos) {
    const auto first = line.find_first_not_of(" \t", space);
    const auto last = line.find_last_not_of(" \t");
    if (first != std::string::npos) argument = line.substr(first, last + 1 - first);
  }
  if (argument.size() >= 2 && (argument.front() == '"' || argument.front() == '\'') &&
      argument.back() == argument.front())
    argument = argument.substr(1, argument.size() - 2);
  if (command == ".help") {
    shell.out << kHelp;
  } else if (command == ".quit" || command == ".exit") {
    shell.quit = true;
  } else if (command == ".tables") {
    for (const auto& name : TableFiles(dir)) shell.out << name << '\n';
  } else if (command == ".schema") {
    if (argument.empty()) {
      for (const auto& name : TableFiles(dir)) PrintSchema(dir + "/" + name, shell.out);
      return;
    }
    std::string path = pdx::FindFile(pdx::Env::Default(), dir, argument);
    if (path.empty() && Lower(argument).find(".db") == std::string::npos)
      path = pdx::FindFile(pdx::Env::Default(), dir, argument + ".DB");
    if (path.empty())
      throw std::runtime_error("no table " + argument + " in " + dir + " (.tables lists them)");
    PrintSchema(path, shell.out);
  } else {
    throw std::runtime_error("unknown command " + command + " (.help lists the commands)");
  }
}

void Run(Shell& shell, const std::u16string& text) {
  const auto first = text.find_first_not_of(u" \t");
  if (first != std::u16string::npos && text[first] == u'.') {
    RunCommand(shell, sys::ToUtf8(text.substr(first)));
    return;
  }
  const db::SqlStatement statement = db::ParseSql(text);
  if (const auto* select = std::get_if<db::SelectStatement>(&statement)) {
    auto result = db::ExecuteSelect(shell.directory, *select);
    if (shell.csv) {
      PrintCsv(*result, shell.out);
    } else {
      PrintResult(*result, shell.out);
    }
  } else {
    db::ExecuteStatement(shell.directory, statement);
  }
}

}  // namespace

int RunPdxsql(const std::vector<std::u16string>& args_in, std::istream& in, std::ostream& out,
              std::ostream& err, bool interactive) {
  std::vector<std::u16string> args = args_in;
  bool csv = false;
  while (!args.empty() && args[0].size() > 1 && args[0][0] == u'-') {
    if (args[0] == u"--help" || args[0] == u"-h") {
      out << kUsage;
      return 0;
    }
    if (args[0] != u"--csv") {
      err << "pdxsql: unknown option " << sys::ToUtf8(args[0]) << '\n' << kUsage;
      return 2;
    }
    csv = true;
    args.erase(args.begin());
  }
  if (args.empty()) {
    err << kUsage;
    return 2;
  }
  Shell shell{{}, csv, out};
  try {
    shell.directory = db::DefaultSession().DatabaseDirectory(args[0]);
  } catch (const std::exception& e) {
    err << "pdxsql: " << e.what() << '\n';
    return 2;
  }
  auto run = [&](const std::u16string& statement, const std::string& where) {
    try {
      // Per statement, so that a shell left open keeps no update run waiting.
      const auto hold = tools::HoldDatabaseShared(sys::ToUtf8(shell.directory), "pdxsql", err);
      Run(shell, statement);
      out.flush();
      return true;
    } catch (const std::exception& e) {
      out.flush();
      err << "pdxsql: " << where << e.what() << '\n';
      err.flush();
      return false;
    }
  };
  if (args.size() > 1) {
    for (std::size_t i = 1; i < args.size() && !shell.quit; ++i) {
      if (!run(args[i], "statement " + std::to_string(i) + ": ")) return 1;
    }
    return 0;
  }
  if (interactive)
    out << "pdxsql on " << sys::ToUtf8(shell.directory)
        << "; one statement per line, .help for help, .quit to end\n";
  std::string line;
  for (int number = 1; !shell.quit; ++number) {
    if (interactive) out << "pdxsql> " << std::flush;
    if (!std::getline(in, line)) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    // At a terminal the person sees the error and goes on; a script stops at its first.
    if (!run(sys::ToUtf16(line),
             interactive ? "" : "input line " + std::to_string(number) + ": ") &&
        !interactive)
      return 1;
  }
  if (interactive) out << '\n';
  return 0;
}
