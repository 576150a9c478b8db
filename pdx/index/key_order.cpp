#include "pdx/index/key_order.h"

#include <cstring>
#include <vector>

#include "pdx/format/code_page.h"
#include "pdx/format/field_codec.h"
#include "pdx/format/header.h"

namespace pdx {

int CompareKeyValues(const Field& field, const Value& a, const Value& b, int code_page) {
  TextCodec text{CodePage::Find(code_page), code_page};
  const auto width = static_cast<std::size_t>(FieldWidth(field));
  std::vector<std::uint8_t> x(width), y(width);
  bool ok_a = !IsBlobType(field.type) && TryEncodeField(field, a, x.data(), text);
  bool ok_b = !IsBlobType(field.type) && TryEncodeField(field, b, y.data(), text);
  if (!ok_a || !ok_b) return ok_a == ok_b ? 0 : (ok_a ? -1 : 1);
  return std::memcmp(x.data(), y.data(), width);
}

}  // namespace pdx
