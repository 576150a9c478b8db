#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pdx/index/index_def.h"
#include "pdx/table.h"
#include "pdx/format/types.h"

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

// One table to write: its layout, its records, and the secondary indexes to build afterwards.
struct SampleTable {
  std::string file_name;
  pdx::TableSpec spec;
  std::vector<pdx::Row> rows;
  std::vector<pdx::SecondaryIndexSpec> indexes;

  // Adds a field at the end; a row added earlier gets NULL in it.
  void AddField(std::string name, pdx::FieldType type, int size);
  pdx::Row& AddRow();
  // By field name; a name the table does not have is a mistake in the generator.
  void Set(pdx::Row& row, std::string_view field, pdx::Value value) const;
};

// The 2012 edition's eight tables, in the order in which they are written.
std::vector<SampleTable> MakeSampleDatabase(const Options& options);

}  // namespace sample
