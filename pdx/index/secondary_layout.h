#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pdx/format/types.h"

namespace pdx {

class DriverCollation;

// A secondary index as its files define it. It names DB fields by position, so it outlives
// changes of the table's key: the record layout is derived from it and the table each time.
struct SecondaryDefinition {
  bool named = false;            // .XGn/.YGn rather than .Xnn/.Ynn
  int number = 0;                // Xnn: the DB field number nn; XGn: n
  std::string name;              // XGn: the stored name; Xnn: the indexed field's name
  std::vector<int> fields;       // DB field positions from 0, in index order
  std::vector<bool> descending;  // one per indexed field
  bool unique = false;
  bool case_insensitive = false;
  bool maintained = true;
};

// Where an .X record sits in the table: what its trailing fields point at.
struct RecordPlace {
  std::uint16_t block = 0;         // DB block number
  std::uint32_t tuple_number = 0;  // unkeyed tables: record number from 1 in chain order
  std::uint16_t tuple_offset = 0;  // unkeyed tables: byte offset of the record in its block's data
};

// How the .X records of one index are made from the records of one table.
struct SecondaryLayout {
  enum class Source { kDbField, kBlock, kTupleNumber, kTupleOffset };
  struct Part {
    Source source = Source::kDbField;
    int db_field = -1;  // kDbField: position in the DB record
    int db_offset = 0;  // kDbField: byte offset in the DB record
    int x_offset = 0;   // byte offset in the X record
    int size = 0;
    FieldType type = FieldType::kAlpha;
    bool descending = false;
    bool upper_case = false;  // an Alpha field of a case-insensitive index: stored in capitals
  };

  bool keyed = false;
  std::vector<Field> fields;  // the X file's fields, with the names it stores
  // The X record's fields in order; the first `key_part_count` form the Y key, of which the
  // first `indexed_count` are the indexed fields and the rest (every key field of a keyed
  // table, even one the index names too) break ties.
  std::vector<Part> parts;
  int indexed_count = 0;
  int key_part_count = 0;
  std::vector<std::uint16_t> field_numbers;  // the header's fieldNumbers array
  int record_size = 0;                       // X record
  // The table's language driver where its tables are published: its capitals and order.
  const DriverCollation* collation = nullptr;
  int key_size = 0;  // Y key, without the 6 bytes of block, count, 0
};

// Width of a field in a record (BCD keeps its decimals in `size` and takes 17 bytes).
int RecordWidth(const Field& field);

// Throws Error kUnsupported naming `table` when a field cannot be indexed (blob types).
SecondaryLayout MakeSecondaryLayout(const std::vector<Field>& db_fields, int db_key_field_count,
                                    const SecondaryDefinition& definition,
                                    const std::string& table);

// Writes the X record of `db_record` into `out` (layout.record_size bytes), with a-z in
// capitals in the parts marked upper_case (see CaseFold for the letters beyond ASCII).
void FillSecondaryRecord(const SecondaryLayout& layout, const std::uint8_t* db_record,
                         const RecordPlace& place, std::uint8_t* out);

// Writes only the parts of an X record that point at its place (Blk Num, Tup No, Tup Offset).
void SetSecondaryRecordPlace(const SecondaryLayout& layout, const RecordPlace& place,
                             std::uint8_t* x_record);

// The place an X record points at.
RecordPlace PlaceOfSecondaryRecord(const SecondaryLayout& layout, const std::uint8_t* x_record);

}  // namespace pdx
