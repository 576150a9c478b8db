#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdx/secondary_layout.h"

namespace pdx {

// The order of the records of a secondary index.
//
// Encoded numbers, dates and the like sort by their bytes. Alpha text sorts by the table's
// language driver, whose collation tables are not public: under `ascii` it is byte order (with
// a-z folded onto A-Z for a case-insensitive index); under every other driver letters compare
// without regard to case first. Where the drivers' tables could put two values either way (a
// difference only in letter case in a case-sensitive index, characters other than space, '-',
// digits and letters at the first difference, a letter against one of [\]^_` under a folded
// `ascii`), Ambiguity() says so, and the engine refuses to write the index rather than guess.
class SecondaryOrder {
 public:
  SecondaryOrder(const SecondaryLayout& layout, bool case_insensitive,
                 std::string_view sort_order_name);

  // <0, 0 or >0 over the key parts of two X records (or Y keys).
  int Compare(const std::uint8_t* a, const std::uint8_t* b) const;
  // Whether two records hold the same value in the indexed fields, as a unique index sees it.
  bool SameIndexedValue(const std::uint8_t* a, const std::uint8_t* b) const;
  // Empty when every collation the driver may stand for orders `a` before or with `b` as
  // Compare() does; otherwise the field whose order cannot be known. Call it on neighbours in
  // sorted order: that covers the whole sequence.
  std::string Ambiguity(const std::uint8_t* a, const std::uint8_t* b,
                        const std::vector<Field>& fields) const;

 private:
  int ComparePart(const SecondaryLayout::Part& part, const std::uint8_t* a,
                  const std::uint8_t* b) const;
  bool PartAmbiguous(const SecondaryLayout::Part& part, const std::uint8_t* a,
                     const std::uint8_t* b) const;

  const SecondaryLayout& layout_;
  bool case_insensitive_;
  bool binary_;  // the `ascii` driver
};

}  // namespace pdx
