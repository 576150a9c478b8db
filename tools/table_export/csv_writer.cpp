#include "tools/table_export/csv_writer.h"

#include <variant>

#include "tools/table_export/value_text.h"

namespace table_export {
namespace {

// Appends `cell` to `line`, quoted when it must be (or when `quote` asks for it).
void AppendCell(std::string& line, const std::string& cell, bool quote) {
  if (!quote && cell.find_first_of(",\"\r\n") == std::string::npos) {
    line += cell;
    return;
  }
  line += '"';
  for (const char c : cell) {
    if (c == '"') line += '"';
    line += c;
  }
  line += '"';
}

struct CellText {
  std::string& out;
  void operator()(std::monostate) const {}
  void operator()(const std::u16string& s) const { AppendUtf8(out, s); }
  void operator()(std::int32_t i) const { AppendInt(out, i); }
  void operator()(double d) const { AppendDouble(out, d); }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(pdx::Date d) const { AppendDate(out, d); }
  void operator()(pdx::Time t) const { AppendTime(out, t); }
  void operator()(pdx::Timestamp t) const { AppendTimestamp(out, t, 'T'); }
  void operator()(const pdx::Bcd& b) const { out += b.text; }
  void operator()(const pdx::Bytes& b) const { AppendBase64(out, b); }
};

}  // namespace

void CsvWriter::Begin(const TableShape& table) {
  line_.clear();
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (i > 0) line_ += ',';
    AppendCell(line_, table.fields[i].name, table.fields[i].name.empty());
  }
  line_ += "\r\n";
  sink_.Write(line_);
}

void CsvWriter::Row(const pdx::Row& row) {
  line_.clear();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line_ += ',';
    if (pdx::IsNull(row[i])) continue;
    cell_.clear();
    std::visit(CellText{cell_}, row[i]);
    // An empty field is NULL, so the empty text is quoted.
    AppendCell(line_, cell_, cell_.empty());
  }
  line_ += "\r\n";
  sink_.Write(line_);
}

}  // namespace table_export
