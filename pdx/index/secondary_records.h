#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "pdx/index/secondary_layout.h"

namespace pdx {

// The .X records of one index in index order, finished (checked and ordered), as its writer
// takes them: from memory (SecondaryIndexBuilder) or from a sort in bounded memory
// (SecondaryIndexStream).
class SecondaryRecords {
 public:
  virtual ~SecondaryRecords() = default;
  virtual const SecondaryLayout& layout() const = 0;
  virtual std::size_t size() const = 0;
  // Calls `each` with every record in index order; a record is valid only during its call.
  virtual void ForEach(const std::function<void(const std::uint8_t*)>& each) const = 0;
  // The index and its table, as messages name them.
  virtual std::string Label() const = 0;
};

}  // namespace pdx
