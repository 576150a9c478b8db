#pragma once

#include "tools/table_export/sink.h"
#include "tools/table_export/table_writer.h"

namespace table_export {

// JSON Lines: one object per record, its keys the field names in order. Short, Long, Autoinc,
// Money and Number are JSON numbers (the shortest text that reads back as the same double; a
// non-finite Money or Number is the string "Infinity", "-Infinity" or "NaN"); Date "YYYY-MM-DD",
// Time "HH:MM:SS.mmm", Timestamp "YYYY-MM-DDTHH:MM:SS.mmm"; Logical true/false; BCD its decimal
// text as a string, with the digits it stores; Alpha and memos strings; Bytes and binary blobs
// base64 strings; NULL null.
class JsonlWriter : public TableWriter {
 public:
  explicit JsonlWriter(Sink& sink) : sink_(sink) {}
  void Begin(const TableShape& table) override;
  void Row(const pdx::Row& row) override;

 private:
  Sink& sink_;
  std::vector<std::string> keys_;  // each "name": ready to copy
  std::string text_;
};

}  // namespace table_export
