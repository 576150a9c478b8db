#pragma once

#include "tools/table_export/sink.h"
#include "tools/table_export/table_writer.h"

namespace table_export {

// RFC 4180: a header line of the field names, CRLF after each record, a field in double quotes
// (a quote in it doubled) when it holds a comma, a quote or a line break. NULL is an empty field;
// the empty text, which only text fields can hold, is "". Text is UTF-8. Types are written as
// the JSON Lines writer writes them, without its quotes: numbers in their shortest exact form,
// ISO dates and times, true/false, BCD as its decimal text, binary data in base64.
class CsvWriter : public TableWriter {
 public:
  explicit CsvWriter(Sink& sink) : sink_(sink) {}
  void Begin(const TableShape& table) override;
  void Row(const pdx::Row& row) override;

 private:
  Sink& sink_;
  std::string cell_;
};

}  // namespace table_export
