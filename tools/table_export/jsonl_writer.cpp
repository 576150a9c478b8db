#include "tools/table_export/jsonl_writer.h"

#include <cmath>
#include <variant>

#include "tools/table_export/value_text.h"

namespace table_export {
namespace {

void AppendJsonString(std::string& out, std::string_view utf8) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the characters that go out as they are
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto u = static_cast<unsigned char>(utf8[i]);
    if (u >= 0x20 && u != '"' && u != '\\') continue;
    out.append(utf8.substr(run, i - run));
    run = i + 1;
    switch (u) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[u >> 4];
        out += kHex[u & 15];
    }
  }
  out.append(utf8.substr(run));
  out += '"';
}

struct JsonValue {
  std::string& out;
  std::string& text;  // scratch
  void Quoted() const { AppendJsonString(out, text); }
  void operator()(std::monostate) const { out += "null"; }
  void operator()(const std::u16string& s) const {
    text.clear();
    AppendUtf8(text, s);
    Quoted();
  }
  void operator()(std::int32_t i) const { AppendInt(out, i); }
  void operator()(double d) const {
    if (std::isfinite(d)) {
      AppendDouble(out, d);
    } else {
      text.clear();
      AppendDouble(text, d);
      Quoted();
    }
  }
  void operator()(bool b) const { out += b ? "true" : "false"; }
  void operator()(pdx::Date d) const {
    text.clear();
    AppendDate(text, d);
    Quoted();
  }
  void operator()(pdx::Time t) const {
    text.clear();
    AppendTime(text, t);
    Quoted();
  }
  void operator()(pdx::Timestamp t) const {
    text.clear();
    AppendTimestamp(text, t, 'T');
    Quoted();
  }
  void operator()(const pdx::Bcd& b) const { AppendJsonString(out, b.text); }
  void operator()(const pdx::Bytes& b) const {
    out += '"';
    AppendBase64(out, b);
    out += '"';
  }
};

}  // namespace

void JsonlWriter::Begin(const TableShape& table) {
  keys_.clear();
  for (const auto& field : table.fields) {
    std::string key;
    AppendJsonString(key, field.name);
    key += ':';
    keys_.push_back(std::move(key));
  }
}

void JsonlWriter::Row(const pdx::Row& row) {
  std::string& line = sink_.buffer();
  line += '{';
  for (std::size_t i = 0; i < row.size() && i < keys_.size(); ++i) {
    if (i > 0) line += ',';
    line += keys_[i];
    std::visit(JsonValue{line, text_}, row[i]);
  }
  line += "}\n";
  sink_.Written();
}

}  // namespace table_export
