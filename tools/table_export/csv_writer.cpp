#include "tools/table_export/csv_writer.h"

#include <variant>

#include "tools/table_export/value_text.h"

namespace table_export {
namespace {

bool NeedsQuotes(std::string_view cell) {
  return cell.find_first_of(",\"\r\n") != std::string_view::npos;
}

void AppendQuoted(std::string& line, std::string_view cell) {
  line += '"';
  for (std::size_t from = 0;;) {
    const auto quote = cell.find('"', from);
    line.append(cell.substr(from, quote == std::string_view::npos ? quote : quote + 1 - from));
    if (quote == std::string_view::npos) break;
    line += '"';
    from = quote + 1;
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
  std::string& line = sink_.buffer();
  for (std::size_t i = 0; i < table.fields.size(); ++i) {
    if (i > 0) line += ',';
    const std::string& name = table.fields[i].name;
    if (name.empty() || NeedsQuotes(name)) {
      AppendQuoted(line, name);
    } else {
      line += name;
    }
  }
  line += "\r\n";
  sink_.Written();
}

void CsvWriter::Row(const pdx::Row& row) {
  std::string& line = sink_.buffer();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i > 0) line += ',';
    const auto* text = std::get_if<std::u16string>(&row[i]);
    if (text == nullptr) {
      // Other types never hold a separator, a quote or a line break.
      std::visit(CellText{line}, row[i]);
      continue;
    }
    // An empty field is NULL, so the empty text is quoted.
    constexpr std::uint64_t kSpecial = (std::uint64_t{1} << ',') | (std::uint64_t{1} << '"') |
                                       (std::uint64_t{1} << '\r') | (std::uint64_t{1} << '\n');
    const std::size_t start = line.size();
    const std::uint64_t low = AppendUtf8(line, *text);
    if (start == line.size() || (low & kSpecial) != 0) {
      const std::string_view cell(line.data() + start, line.size() - start);
      cell_.assign(cell);
      line.resize(start);
      AppendQuoted(line, cell_);
    }
  }
  line += "\r\n";
  sink_.Written();
}

}  // namespace table_export
