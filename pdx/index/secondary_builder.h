#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pdx/error.h"
#include "pdx/format/header.h"
#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_layout.h"
#include "pdx/index/secondary_order.h"
#include "pdx/index/secondary_records.h"
#include "pdx/storage/env.h"

namespace pdx {

// Collects the .X records of one index from a table's records and puts them in index order,
// refusing what the index forbids (a repeated value in a unique index) and what the engine
// cannot order for certain. Memory grows with the table: an index is sorted in memory (changes
// use SecondaryIndexStream, which gives the same records in bounded memory).
class SecondaryIndexBuilder : public SecondaryRecords {
 public:
  // `describe` turns the indexed fields of an X record into text for error messages.
  SecondaryIndexBuilder(const SecondaryDefinition& definition, SecondaryLayout layout,
                        std::string sort_order_name, std::string table,
                        std::function<std::string(const std::uint8_t*)> describe,
                        int code_page = 1252);

  void Add(const std::uint8_t* db_record, const RecordPlace& place);
  // The records of the index as last written (same layout, in file order). Records still in
  // the table keep the order they have there: the order of the engine that wrote them, which
  // holds where the language driver's is not known. Added records are merged in by ours.
  void KeepOrderOf(std::vector<std::uint8_t> records);
  // Sorts. Throws Error kKeyViolation (naming index, table and value) for a value that a unique
  // index holds twice, kUnsupported when the order of two values is not known.
  void Finish();

  const SecondaryLayout& layout() const override { return layout_; }
  std::size_t size() const override { return count_; }
  const std::uint8_t* record(std::size_t i) const {
    return records_.data() + i * static_cast<std::size_t>(layout_.record_size);
  }
  void ForEach(const std::function<void(const std::uint8_t*)>& each) const override;
  std::string Label() const override;

 private:
  SecondaryDefinition definition_;
  SecondaryLayout layout_;
  std::string sort_order_name_;
  std::string table_;
  std::function<std::string(const std::uint8_t*)> describe_;
  int code_page_;
  std::vector<std::uint32_t> SortedOrder(const SecondaryOrder& order) const;
  std::vector<std::uint32_t> OrderAfterPrevious(const SecondaryOrder& order,
                                                std::vector<bool>& kept) const;

  std::vector<std::uint8_t> records_;
  std::size_t count_ = 0;
  std::vector<std::uint8_t> previous_;
};

// How an index is called in messages: its name, or the field name of a single-field index.
std::string IndexLabel(const SecondaryDefinition& definition);

// Text for messages: the indexed fields of an X record of `layout`.
std::function<std::string(const std::uint8_t*)> DescribeSecondaryRecord(
    const SecondaryLayout& layout, int code_page, const std::string& table);

// A case-insensitive index stores capitals; beyond ASCII the capital a driver writes is not
// known (see case_fold.h): whether indexed field `part` of an X record holds such a small letter.
bool HasUnknownCapital(const SecondaryLayout& layout, int code_page, int part,
                       const std::uint8_t* x_record);
// Error kUnsupported: the order of two neighbours is not known (`ambiguity` says which).
Error UnknownOrderError(const SecondaryDefinition& definition, const std::string& table,
                        const std::string& sort_order_name, const std::string& ambiguity);
// Error kKeyViolation: a unique index would hold `value` twice.
Error UniqueViolationError(const SecondaryDefinition& definition, const std::string& table,
                           const std::string& value);
// Error kUnsupported for that, naming index, table, field and value.
Error UnknownCapitalError(const SecondaryDefinition& definition, const SecondaryLayout& layout,
                          int part, const std::string& sort_order_name, const std::string& table,
                          const std::string& value);

// The X records of every record of the table at `db_path` (whose header is `db`), in table
// order, not finished.
SecondaryIndexBuilder CollectSecondaryRecords(Env& env, const std::string& db_path,
                                              const TableHeader& db,
                                              const SecondaryDefinition& definition,
                                              const std::string& table);

// Reads every record of the table at `db_path` (whose header is `db`) into a builder for
// `definition` and finishes it, keeping the order of `previous` (see KeepOrderOf) when given.
// `table` names the table in messages.
SecondaryIndexBuilder BuildSecondaryIndex(Env& env, const std::string& db_path,
                                          const TableHeader& db,
                                          const SecondaryDefinition& definition,
                                          const std::string& table,
                                          std::vector<std::uint8_t> previous = {});

}  // namespace pdx
