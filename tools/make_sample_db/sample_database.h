#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdx/format/types.h"
#include "pdx/index/index_def.h"
#include "pdx/table.h"

namespace sample {

// What to generate. The variants each set up one situation the update has to cope with.
struct Options {
  int taxpayers = 2500;
  std::uint32_t seed = 2012;
  bool without_consulent = false;  // no "Consulent.DB" at all
  bool duplicate_code = false;     // one code twice in "Landcodes.DB"
  bool primary_index = false;      // "Landcodes.DB" keyed on LANDCODE already
  bool fields_present = false;     // some of the 2013 fields exist already, other type or case
};

// One table to write: its layout, the secondary indexes to build afterwards, and (from
// MakeSampleDatabase only) its records.
struct SampleTable {
  std::string file_name;
  pdx::TableSpec spec;
  std::vector<pdx::Row> rows;
  std::vector<pdx::SecondaryIndexSpec> indexes;

  // Adds a field at the end; a row added earlier gets NULL in it.
  void AddField(std::string name, pdx::FieldType type, int size);
  // A row of NULLs.
  pdx::Row NewRow() const { return pdx::Row(spec.fields.size()); }
  // By field name; a name the table does not have is a mistake in the generator.
  void Set(pdx::Row& row, std::string_view field, pdx::Value value) const;
};

using RowSink = std::function<void(const pdx::Row&)>;

// The 2012 edition's tables, generated one at a time without holding their records: a table's
// rows, in key order, can be produced again and again (the same each time) until the next table
// is started, so a writer can count them first and write them after.
class SampleGenerator {
 public:
  // Throws std::invalid_argument for options that do not go together.
  explicit SampleGenerator(const Options& options);
  ~SampleGenerator();
  SampleGenerator(const SampleGenerator&) = delete;
  SampleGenerator& operator=(const SampleGenerator&) = delete;

  // The tables without their rows, in the order in which they are written.
  const std::vector<SampleTable>& Tables() const { return tables_; }
  // Produces the rows of `Tables()[table]`. Tables go in order; one may be asked for again
  // before the next is started.
  void Rows(std::size_t table, const RowSink& sink);

  struct State;

 private:
  Options options_;
  std::vector<SampleTable> tables_;
  std::unique_ptr<State> state_;
};

// The 2012 edition's eight tables with all their records, in the order in which they are
// written. For small databases (the tests); the writer streams.
std::vector<SampleTable> MakeSampleDatabase(const Options& options);

}  // namespace sample
