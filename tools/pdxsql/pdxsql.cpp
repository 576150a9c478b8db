#include "tools/pdxsql/pdxsql.h"

#include <algorithm>
#include <exception>
#include <istream>
#include <ostream>

#include "db/field_text.h"
#include "db/session.h"
#include "db/sql_executor.h"
#include "db/sql_parser.h"
#include "sys/text.h"
#include "tools/database_hold.h"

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

void Run(const std::u16string& directory, const std::u16string& text, std::ostream& out) {
  const db::SqlStatement statement = db::ParseSql(text);
  if (const auto* select = std::get_if<db::SelectStatement>(&statement)) {
    PrintResult(*db::ExecuteSelect(directory, *select), out);
  } else {
    db::ExecuteStatement(directory, statement);
  }
}

}  // namespace

int RunPdxsql(const std::vector<std::u16string>& args, std::istream& in, std::ostream& out,
              std::ostream& err) {
  if (args.empty()) {
    err << "usage: pdxsql DIR-OR-ALIAS [STATEMENT ...]\n"
           "Runs each statement on the tables of the directory or alias; without statements, one "
           "statement per line of standard input.\n";
    return 2;
  }
  std::u16string directory;
  try {
    directory = db::DefaultSession().DatabaseDirectory(args[0]);
  } catch (const std::exception& e) {
    err << "pdxsql: " << e.what() << '\n';
    return 2;
  }
  auto run = [&](const std::u16string& statement, const std::string& where) {
    try {
      // Per statement, so that a shell left open keeps no update run waiting.
      const auto hold = tools::HoldDatabaseShared(sys::ToUtf8(directory), "pdxsql", err);
      Run(directory, statement, out);
      out.flush();
      return true;
    } catch (const std::exception& e) {
      out.flush();
      err << "pdxsql: " << where << e.what() << '\n';
      return false;
    }
  };
  if (args.size() > 1) {
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (!run(args[i], "statement " + std::to_string(i) + ": ")) return 1;
    }
    return 0;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    if (!run(sys::ToUtf16(line), "input line " + std::to_string(number) + ": ")) return 1;
  }
  return 0;
}
