#include "pdx/format/types.h"

namespace pdx {

const char* FieldTypeName(FieldType type) {
  switch (type) {
    case FieldType::kAlpha:
      return "Alpha";
    case FieldType::kDate:
      return "Date";
    case FieldType::kShort:
      return "Short";
    case FieldType::kLong:
      return "Long";
    case FieldType::kMoney:
      return "Money";
    case FieldType::kNumber:
      return "Number";
    case FieldType::kLogical:
      return "Logical";
    case FieldType::kMemo:
      return "Memo";
    case FieldType::kBlob:
      return "Blob";
    case FieldType::kFmtMemo:
      return "FmtMemo";
    case FieldType::kOle:
      return "OLE";
    case FieldType::kGraphic:
      return "Graphic";
    case FieldType::kTime:
      return "Time";
    case FieldType::kTimestamp:
      return "Timestamp";
    case FieldType::kAutoinc:
      return "Autoinc";
    case FieldType::kBcd:
      return "BCD";
    case FieldType::kBytes:
      return "Bytes";
  }
  return "unknown";
}

}  // namespace pdx
