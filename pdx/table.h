#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pdx/format/types.h"
#include "pdx/index/index_def.h"
#include "pdx/storage/env.h"

namespace pdx {

class StagedChange;

struct TableInfo {
  std::string path;        // the .DB file as found on disk
  std::string table_name;  // the name stored in the header
  int file_version = 0;    // header byte 0x39: 3 = 3.0, 4 = 3.5, 5-9 = 4.x, 10-11 = 5.x, 12 = 7.x
  int block_size = 0;      // bytes
  int code_page = 0;
  int sort_order = 0;           // header byte 0x29
  std::string sort_order_name;  // e.g. "ascii", "ANSIINTL"
  int key_field_count = 0;      // the key is always the leading fields
  std::uint32_t record_count = 0;
  std::uint32_t autoinc = 0;
  bool encrypted = false;
  std::vector<Field> fields;
  std::vector<int> field_ids;  // persistent field IDs, one per field
};

enum class OpenMode { kShared, kExclusive };

using Row = std::vector<Value>;

// An open table family. Shared opens may read; an exclusive open holds a real lock until the
// object is destroyed and is required for every change. Each change is atomic over the whole
// family (.DB, .PX, secondary indexes): after a crash the table is either as before or as after.
class Table {
 public:
  virtual ~Table() = default;

  // `path` names the .DB file; letter case of the name is not significant.
  static std::unique_ptr<Table> Open(Env& env, const std::string& path, OpenMode mode);

  virtual const TableInfo& info() const = 0;
  // Position of the field of that name, letter case ignored; -1 when there is none.
  virtual int FieldIndex(std::string_view name) const = 0;

  // Streams the records in chain order; memory does not grow with the table.
  class Cursor {
   public:
    virtual ~Cursor() = default;
    virtual bool Next(Row& row) = 0;
  };
  virtual std::unique_ptr<Cursor> Scan() const = 0;
  // Records whose field equals `value`; an equality on the sole key field uses the primary index.
  virtual std::unique_ptr<Cursor> Find(int field, const Value& value) const = 0;

  virtual std::vector<IndexDef> Indexes() const = 0;

  // What keeps the table from being read whole: header, blocks, block chain, primary index and
  // blob file disagree, or an index file lacks its partner (one line each). Empty for a whole
  // table; every change refuses a table with findings (Error kCorrupt), readers may go on and warn.
  virtual std::vector<std::string> FindDamage() const = 0;

  // Changes (exclusive opens only).
  // Appends a field; every record gets NULL in it.
  virtual void AddField(const Field& field) = 0;
  // Fields not given are NULL; Alpha text longer than its field is cut to the field's width.
  virtual void Insert(const std::vector<std::pair<int, Value>>& values) = 0;
  // Deletes every record whose field equals `value`; returns how many.
  virtual std::size_t DeleteWhere(int field, const Value& value) = 0;
  // Makes the leading `key_field_count` fields the primary key, optionally naming it.
  virtual void CreatePrimaryIndex(int key_field_count, const std::string& name) = 0;
  virtual void CreateSecondaryIndex(const SecondaryIndexSpec& spec) = 0;
  // By name (letter case ignored); the primary index by its name removes the key.
  virtual void DropIndex(std::string_view name) = 0;
  // Switches in, as one change of the family, what `staged` made on a copy of this table since
  // this table last changed.
  virtual void Apply(StagedChange& staged) = 0;
};

struct TableSpec {
  std::vector<Field> fields;
  int key_field_count = 0;
  int block_size = 4096;  // bytes: 1024, 2048, 3072, 4096, 16384 or 32768
  int file_version = 12;  // level 7
  int code_page = 1252;
  std::string sort_order_name = "ANSIINTL";  // with its sort byte
};

// Writes a new, empty table family. Refuses to replace an existing table.
void CreateTable(Env& env, const std::string& path, const TableSpec& spec);

// Creates a table and fills it with rows in one go (blob values go into its .MB).
void CreateTable(Env& env, const std::string& path, const TableSpec& spec,
                 const std::vector<Row>& rows);

// Creates a table from rows given one at a time, for tables too large to hold: memory does not
// grow with the table. The header holds the count, so it is given first. A keyed table's rows
// must come in key order; a row out of order, a repeated key or a count not met throws, and
// then (or when Finish is never reached) nothing is created. A table with an Autoinc field
// needs CreateTable, which numbers all rows at once.
class TableCreator {
 public:
  TableCreator(Env& env, const std::string& path, const TableSpec& spec, std::uint32_t row_count);
  ~TableCreator();
  TableCreator(const TableCreator&) = delete;
  TableCreator& operator=(const TableCreator&) = delete;
  // Fields not given are NULL; Alpha text longer than its field is cut to the field's width.
  void Add(const Row& row);
  // A record already in the table's layout, as another table of the same fields holds it: its
  // bytes are taken as they are, so a blob field's value must lie wholly in its leader.
  void AddRecord(const std::uint8_t* record);
  // Switches the new files in.
  void Finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  std::vector<std::uint8_t> record_;
};

// The path of the file `name` in `dir`, matched without regard to letter case; empty if none.
std::string FindFile(Env& env, const std::string& dir, std::string_view name);

}  // namespace pdx
