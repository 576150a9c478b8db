/*
 * Derives the byte layout of a secondary index's records from a table's fields and the index
 * definition, then converts between table records and index records by it. MakeSecondaryLayout
 * comes first and checks the definition; the other functions walk the parts it lists without
 * checks of their own. FillSecondaryRecord copies the table's fields and leaves the trailing
 * pointer fields to SetSecondaryRecordPlace, and PlaceOfSecondaryRecord reads those back. Each Put
 * helper has a Get helper that undoes it, so the two must change together.
 */
#include "pdx/index/secondary_layout.h"

#include <algorithm>
#include <cstring>

#include "pdx/error.h"
#include "pdx/index/driver_collation.h"

namespace pdx {
namespace {

// Hint fields use the record encodings of Short and Long (big-endian, sign bit flipped), so
// that they sort as numbers like every other field.
void PutShort(std::uint16_t v, std::uint8_t* out) {
  // 1 becomes 0x8001 and is stored as 80 01; 0 is stored as 80 00.
  const std::uint16_t u = v ^ 0x8000u;
  out[0] = static_cast<std::uint8_t>(u >> 8);
  out[1] = static_cast<std::uint8_t>(u);
}

void PutLong(std::uint32_t v, std::uint8_t* out) {
  const std::uint32_t u = v ^ 0x80000000u;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(u >> (24 - 8 * i));
}

std::uint16_t GetShort(const std::uint8_t* in) {
  // Flipping the same bit again undoes PutShort: 80 01 gives 0x8001, then 1.
  return static_cast<std::uint16_t>(((in[0] << 8) | in[1]) ^ 0x8000u);
}

std::uint32_t GetLong(const std::uint8_t* in) {
  std::uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u = (u << 8) | in[i];
  return u ^ 0x80000000u;
}

// Works by exclusion: a field type not listed here counts as indexable.
bool Indexable(FieldType type) {
  switch (type) {
    case FieldType::kMemo:
    case FieldType::kBlob:
    case FieldType::kFmtMemo:
    case FieldType::kOle:
    case FieldType::kGraphic:
      return false;
    default:
      return true;
  }
}

}  // namespace

int RecordWidth(const Field& field) {
  return field.type == FieldType::kBcd ? 17 : field.size;
}

SecondaryLayout MakeSecondaryLayout(const std::vector<Field>& db_fields, int db_key_field_count,
                                    const SecondaryDefinition& definition,
                                    const std::string& table) {
  const int field_count = static_cast<int>(db_fields.size());
  if (definition.fields.empty()) {
    throw Error(Error::Kind::kInvalidArgument,
                "secondary index '" + definition.name + "' of " + table + " has no fields");
  }
  // Running sums of the record widths: fields of 4 and 5 bytes start at 0 and 4. The first entry
  // is already zero, so the loop starts at 1.
  std::vector<int> db_offsets(db_fields.size());
  for (int i = 1; i < field_count; ++i) {
    db_offsets[i] = db_offsets[i - 1] + RecordWidth(db_fields[i - 1]);
  }

  SecondaryLayout layout;
  layout.keyed = db_key_field_count > 0;
  auto add_db_field = [&](int position, bool descending, bool indexed) {
    // Positions count from 0 here, but the message counts from 1.
    if (position < 0 || position >= field_count) {
      throw Error(Error::Kind::kCorrupt, "secondary index '" + definition.name + "' of " + table +
                                             " names field " + std::to_string(position + 1) +
                                             ", the table has " + std::to_string(field_count));
    }
    const Field& field = db_fields[position];
    if (!Indexable(field.type)) {
      throw Error(Error::Kind::kUnsupported, "field '" + field.name + "' of " + table +
                                                 " is a blob field and cannot be indexed");
    }
    SecondaryLayout::Part part;
    part.db_field = position;
    part.db_offset = db_offsets[position];
    part.size = RecordWidth(field);
    part.type = field.type;
    part.descending = descending;
    // Only the indexed copy is put in capitals. The copy that follows as a key field keeps the
    // table's bytes, so it still tells apart keys that differ in case.
    part.upper_case = indexed && definition.case_insensitive && field.type == FieldType::kAlpha;
    // Parts and fields grow together, so one index serves both. For BCD the part holds the 17
    // bytes taken, while the field keeps its own size.
    layout.parts.push_back(part);
    layout.fields.push_back(field);
  };
  auto add_own_field = [&](SecondaryLayout::Source source, FieldType type, int size,
                           const char* name) {
    SecondaryLayout::Part part;
    part.source = source;
    part.size = size;
    part.type = type;
    layout.parts.push_back(part);
    layout.fields.push_back(Field{name, type, size});
  };

  for (std::size_t i = 0; i < definition.fields.size(); ++i) {
    const int position = definition.fields[i];
    if (std::count(definition.fields.begin(), definition.fields.end(), position) > 1) {
      throw Error(Error::Kind::kInvalidArgument,
                  "secondary index '" + definition.name + "' of " + table + " names a field twice");
    }
    // A descending list shorter than the field list leaves the remaining fields ascending.
    add_db_field(position, i < definition.descending.size() && definition.descending[i], true);
  }
  // Must be taken before the key or pointer fields are added, as it marks where the indexed fields
  // end.
  layout.indexed_count = static_cast<int>(layout.parts.size());
  if (layout.keyed) {
    // Every key field follows, also one the index names itself: the engine's files on
    // (X, Y) over the key (X, Y) hold X, Y, X, Y, Blk Num.
    for (int k = 0; k < db_key_field_count && k < field_count; ++k) add_db_field(k, false, false);
    // Taken before Blk Num is added, so the block number stays outside the key and does not affect
    // the order.
    layout.key_part_count = static_cast<int>(layout.parts.size());
    add_own_field(SecondaryLayout::Source::kBlock, FieldType::kShort, 2, "Blk Num");
  } else {
    add_own_field(SecondaryLayout::Source::kTupleNumber, FieldType::kLong, 4, "Tup No");
    add_own_field(SecondaryLayout::Source::kBlock, FieldType::kShort, 2, "Blk Num");
    // Without a key, the tuple number and block break ties, so both count as key parts and only
    // Tup Offset stays outside.
    layout.key_part_count = static_cast<int>(layout.parts.size());
    add_own_field(SecondaryLayout::Source::kTupleOffset, FieldType::kShort, 2, "Tup Offset");
  }

  int offset = 0;
  for (int i = 0; i < static_cast<int>(layout.parts.size()); ++i) {
    SecondaryLayout::Part& part = layout.parts[i];
    part.x_offset = offset;
    offset += part.size;
    // For an indexed 5-byte Name, a 4-byte ID key and Blk Num, the offsets are 0, 5 and 9, the key
    // size 9 and the record size 11.
    if (i == layout.key_part_count - 1) layout.key_size = offset;
    if (i < layout.indexed_count) {
      // The DB field number, with the high bit for a descending field.
      layout.field_numbers.push_back(
          static_cast<std::uint16_t>((part.db_field + 1) | (part.descending ? 0x8000 : 0)));
    } else {
      // Later parts are numbered by their own place in the index record, from 1. With Name as the
      // table's second field, that example gives 2, 2, 3.
      layout.field_numbers.push_back(static_cast<std::uint16_t>(i + 1));
    }
  }
  layout.record_size = offset;
  // The collation is still null here; until a caller sets it, capitals are made for a-z only.
  return layout;
}

void FillSecondaryRecord(const SecondaryLayout& layout, const std::uint8_t* db_record,
                         const RecordPlace& place, std::uint8_t* out) {
  for (const SecondaryLayout::Part& part : layout.parts) {
    if (part.source != SecondaryLayout::Source::kDbField) continue;
    std::uint8_t* dst = out + part.x_offset;
    std::memcpy(dst, db_record + part.db_offset, static_cast<std::size_t>(part.size));
    if (!part.upper_case) continue;
    for (int i = 0; i < part.size; ++i) {
      // Capitals are made byte for byte, so the text keeps its width.
      if (layout.collation != nullptr) {
        dst[i] = layout.collation->Upper(dst[i]);
      } else if (dst[i] >= 'a' && dst[i] <= 'z') {
        dst[i] = static_cast<std::uint8_t>(dst[i] - 0x20);
      }
    }
  }
  // Fills the parts skipped above. The parts lie end to end, so the whole record is now written
  // and the buffer needs no clearing beforehand.
  SetSecondaryRecordPlace(layout, place, out);
}

void SetSecondaryRecordPlace(const SecondaryLayout& layout, const RecordPlace& place,
                             std::uint8_t* x_record) {
  for (const SecondaryLayout::Part& part : layout.parts) {
    std::uint8_t* dst = x_record + part.x_offset;
    switch (part.source) {
      case SecondaryLayout::Source::kDbField:
        // Table fields stay untouched, so a finished record can be given a new place. In a keyed
        // layout this leaves the key bytes as they were; in an unkeyed one it can change them.
        break;
      case SecondaryLayout::Source::kBlock:
        PutShort(place.block, dst);
        break;
      case SecondaryLayout::Source::kTupleNumber:
        PutLong(place.tuple_number, dst);
        break;
      case SecondaryLayout::Source::kTupleOffset:
        PutShort(place.tuple_offset, dst);
        break;
    }
  }
}

RecordPlace PlaceOfSecondaryRecord(const SecondaryLayout& layout, const std::uint8_t* x_record) {
  // For a keyed table the tuple number and offset keep their default of 0, as its records store
  // only the block.
  RecordPlace place;
  for (const SecondaryLayout::Part& part : layout.parts) {
    const std::uint8_t* src = x_record + part.x_offset;
    switch (part.source) {
      case SecondaryLayout::Source::kDbField:
        break;
      case SecondaryLayout::Source::kBlock:
        place.block = GetShort(src);
        break;
      case SecondaryLayout::Source::kTupleNumber:
        place.tuple_number = GetLong(src);
        break;
      case SecondaryLayout::Source::kTupleOffset:
        place.tuple_offset = GetShort(src);
        break;
    }
  }
  return place;
}

}  // namespace pdx
