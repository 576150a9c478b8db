#include "pdx/secondary_builder.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "pdx/block_reader.h"
#include "pdx/byte_order.h"
#include "pdx/code_page.h"
#include "pdx/error.h"
#include "pdx/field_codec.h"

namespace pdx {
namespace {

std::string ValueText(const Value& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "NULL"; }
    std::string operator()(const std::u16string& s) const { return "'" + Utf16ToUtf8(s) + "'"; }
    std::string operator()(std::int32_t i) const { return std::to_string(i); }
    std::string operator()(double d) const { return std::to_string(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const Date& d) const { return "day " + std::to_string(d.days); }
    std::string operator()(const Time& t) const { return std::to_string(t.ms) + " ms"; }
    std::string operator()(const Timestamp& t) const { return std::to_string(t.ms) + " ms"; }
    std::string operator()(const Bcd& b) const { return b.text; }
    std::string operator()(const Bytes& b) const { return std::to_string(b.size()) + " bytes"; }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace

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

    IndexEntry entry;
    entry.key.assign(record(first), record(first) + layout_.key_size);
    entry.block = static_cast<int>(number);
    entry.count = static_cast<int>(n);
    out.level1.push_back(std::move(entry));
  }
  return out;
}

SecondaryIndexBuilder BuildSecondaryIndex(Env& env, const std::string& db_path,
                                          const TableHeader& db,
                                          const SecondaryDefinition& definition,
                                          const std::string& table) {
  const bool keyed = db.file_type == FileType::kKeyedDb;
  SecondaryLayout layout =
      MakeSecondaryLayout(db.fields, keyed ? db.key_fields : 0, definition, table);
  const TextCodec text{CodePage::Find(db.code_page), db.code_page};
  auto describe = [layout, text, table](const std::uint8_t* x) {
    std::string out;
    for (int i = 0; i < layout.indexed_count; ++i) {
      const SecondaryLayout::Part& part = layout.parts[static_cast<std::size_t>(i)];
      if (i > 0) out += ", ";
      try {
        out += ValueText(DecodeField(layout.fields[static_cast<std::size_t>(i)], x + part.x_offset,
                                     text, table));
      } catch (const Error&) {
        out += "(undecodable)";
      }
    }
    return out;
  };
  SecondaryIndexBuilder builder(definition, std::move(layout), db.sort_order_name, table, describe);
  auto file = env.OpenForRead(db_path);
  BlockReader reader(*file, db, db_path);
  Block block;
  RecordPlace place;
  std::uint32_t ordinal = 0;
  while (reader.Next(block)) {
    place.block = static_cast<std::uint16_t>(block.number);
    for (int i = 0; i < block.count; ++i) {
      place.tuple_number = ordinal++;
      place.tuple_offset = static_cast<std::uint16_t>(i * db.record_size);
      builder.Add(block.Record(i, db.record_size), place);
    }
  }
  builder.Finish();
  return builder;
}

}  // namespace pdx
