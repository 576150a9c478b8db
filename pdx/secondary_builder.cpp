#include "pdx/secondary_builder.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "pdx/byte_order.h"
#include "pdx/error.h"

namespace pdx {

std::string IndexLabel(const SecondaryDefinition& definition) {
  return "secondary index '" + definition.name + "'";
}

SecondaryIndexBuilder::SecondaryIndexBuilder(
    const SecondaryDefinition& definition, SecondaryLayout layout, std::string sort_order_name,
    std::string table, std::function<std::string(const std::uint8_t*)> describe)
    : definition_(definition),
      layout_(std::move(layout)),
      sort_order_name_(std::move(sort_order_name)),
      table_(std::move(table)),
      describe_(std::move(describe)) {}

void SecondaryIndexBuilder::Add(const std::uint8_t* db_record, const RecordPlace& place) {
  const std::size_t size = static_cast<std::size_t>(layout_.record_size);
  records_.resize(records_.size() + size);
  FillSecondaryRecord(layout_, db_record, place, records_.data() + count_ * size);
  ++count_;
}

void SecondaryIndexBuilder::Finish() {
  const std::size_t size = static_cast<std::size_t>(layout_.record_size);
  const SecondaryOrder order(layout_, definition_.case_insensitive, sort_order_name_);
  std::vector<std::uint32_t> index(count_);
  std::iota(index.begin(), index.end(), 0u);
  const std::uint8_t* base = records_.data();
  std::stable_sort(index.begin(), index.end(), [&](std::uint32_t a, std::uint32_t b) {
    return order.Compare(base + a * size, base + b * size) < 0;
  });
  std::vector<std::uint8_t> sorted(records_.size());
  for (std::size_t i = 0; i < count_; ++i) {
    std::memcpy(sorted.data() + i * size, base + index[i] * size, size);
  }
  records_ = std::move(sorted);

  for (std::size_t i = 1; i < count_; ++i) {
    const std::uint8_t* a = record(i - 1);
    const std::uint8_t* b = record(i);
    if (definition_.unique && order.SameIndexedValue(a, b)) {
      throw Error(Error::Kind::kKeyViolation, "key violation: unique " + IndexLabel(definition_) +
                                                  " of " + table_ + " would hold " + describe_(a) +
                                                  " twice");
    }
    const std::string ambiguity = order.Ambiguity(a, b, layout_.fields);
    if (!ambiguity.empty()) {
      throw Error(Error::Kind::kUnsupported, "cannot keep " + IndexLabel(definition_) + " of " +
                                                 table_ + " in the order of its sort order '" +
                                                 sort_order_name_ + "': " + ambiguity);
    }
  }
}

SecondaryIndexBuilder::Blocks SecondaryIndexBuilder::LayOut(int block_size) const {
  Blocks out;
  const int size = layout_.record_size;
  const int per_block = (block_size - 6) / size;
  if (per_block < 1) {
    throw Error(Error::Kind::kUnsupported,
                IndexLabel(definition_) + " of " + table_ + ": records of " + std::to_string(size) +
                    " bytes do not fit blocks of " + std::to_string(block_size) + " bytes");
  }
  const std::size_t blocks =
      (count_ + static_cast<std::size_t>(per_block) - 1) / static_cast<std::size_t>(per_block);
  if (blocks > 0xFFFF) {
    throw Error(Error::Kind::kUnsupported,
                IndexLabel(definition_) + " of " + table_ + " needs more than 65535 blocks");
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t first = b * static_cast<std::size_t>(per_block);
    const std::size_t n = std::min(count_ - first, static_cast<std::size_t>(per_block));
    std::vector<std::uint8_t> block(static_cast<std::size_t>(block_size), 0);
    const std::uint32_t number = static_cast<std::uint32_t>(b + 1);
    PutLe16(block.data(), b + 1 < blocks ? number + 1 : 0);
    PutLe16(block.data() + 2, b > 0 ? number - 1 : 0);
    PutLe16(block.data() + 4, static_cast<std::uint32_t>((static_cast<int>(n) - 1) * size));
    std::memcpy(block.data() + 6, record(first), n * static_cast<std::size_t>(size));
    out.blocks.push_back(std::move(block));

    TreeEntry entry;
    entry.key.assign(record(first), record(first) + layout_.key_size);
    entry.block = static_cast<std::uint16_t>(number);
    entry.count = static_cast<std::uint32_t>(n);
    out.level1.push_back(std::move(entry));
  }
  return out;
}

}  // namespace pdx
