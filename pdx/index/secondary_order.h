#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdx/index/secondary_layout.h"

namespace pdx {

// Whether the sort order `ascii` or DBWINUS0, which order text by its bytes.
bool IsByteOrderSortOrder(std::string_view sort_order_name);

// The order of the records of a secondary index.
//
// Encoded numbers, dates and the like sort by their bytes. Alpha text sorts by the table's
// language driver. Case-insensitive indexes store their text in capitals (see case_fold.h), so
// under the byte-order drivers (`ascii`, DBWINUS0) every order is known. Under a driver whose
// tables are published (driver_collation.h) text sorts by its weights, and Ambiguity() flags
// texts of equal weights but other bytes. Under the others we
// sort text by its bytes, which is what the samples show, and Ambiguity() flags every pair of
// neighbours that such a driver could order otherwise: a first difference in characters other
// than space, '-', digits and letters, or between letters of different case in a case-sensitive
// index (capitals first or a dictionary's a, A, b, B?). The engine refuses to write such an
// index rather than guess.
class SecondaryOrder {
 public:
  SecondaryOrder(const SecondaryLayout& layout, bool case_insensitive,
                 std::string_view sort_order_name);

  // <0, 0 or >0 over the key parts of two X records (or Y keys).
  int Compare(const std::uint8_t* a, const std::uint8_t* b) const;
  // Appends the binary sort key of an X record (or Y key): bytes whose memcmp order is
  // Compare's, so that a sort compares keys made once instead of texts by their weights. Made
  // of one segment per key part, each ending where its own bytes say (a primary-weight text
  // ends in its 0), so that two records of equal indexed fields share the key's first bytes.
  void AppendBinaryKey(const std::uint8_t* x, std::vector<std::uint8_t>& out) const;
  // True when the binary keys of two records (a before b) first differ in the weights of a
  // text a published driver orders: Ambiguity() is then empty. False says nothing.
  bool KeysSettleOrder(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b,
                       std::size_t b_size) const;
  // Whether the first key part in which two records' bytes differ is text whose order a driver
  // may know otherwise: only then can Ambiguity() be other than empty.
  bool TextDecides(const std::uint8_t* a, const std::uint8_t* b) const;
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
