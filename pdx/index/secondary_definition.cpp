#include "pdx/index/secondary_definition.h"

#include <algorithm>
#include <cctype>

#include "pdx/error.h"

namespace pdx {
namespace {

bool SameName(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool IsKeyed(const TableHeader& db) {
  return db.file_type == FileType::kKeyedDb;
}

[[noreturn]] void Mismatch(const std::string& path, const std::string& what) {
  throw Error(Error::Kind::kCorrupt, path + ": " + what);
}

// The DB field a number in the fieldNumbers array stands for. Numbers are positions in every
// file we have seen; a table whose field IDs differ from positions is matched by ID too, and
// the stored field name decides.
int ResolveField(int number, const std::string& stored_name, const TableHeader& db,
                 const std::string& path) {
  const int count = static_cast<int>(db.fields.size());
  const bool check_name = !SameName(stored_name, "Sec Key");
  if (number >= 1 && number <= count &&
      (!check_name || SameName(db.fields[number - 1].name, stored_name))) {
    return number - 1;
  }
  for (int i = 0; i < count && i < static_cast<int>(db.field_ids.size()); ++i) {
    if (db.field_ids[i] == number && (!check_name || SameName(db.fields[i].name, stored_name))) {
      return i;
    }
  }
  Mismatch(path, "indexes field " + std::to_string(number) + " ('" + stored_name +
                     "'), which the table does not have");
}

}  // namespace

FoundSecondaryIndex ReadSecondaryIndex(Env& env, const SecondaryFiles& files,
                                       const TableHeader& db) {
  FoundSecondaryIndex found;
  found.files = files;
  const std::string& path = files.x_path;
  {
    auto file = env.OpenForRead(path);
    found.x_header = TableHeader::Read(*file, path);
  }
  const TableHeader& x = found.x_header;
  const bool named_type =
      x.file_type == FileType::kSecondaryXG || x.file_type == FileType::kMaintainedXG;
  const bool single_type =
      x.file_type == FileType::kSecondaryX || x.file_type == FileType::kMaintainedX;
  if (!named_type && !single_type) {
    Mismatch(path, "file type " + std::to_string(static_cast<int>(x.file_type)) +
                       " is not a secondary index");
  }
  if (named_type != files.kind.named) {
    Mismatch(path, "the file type does not match the file name");
  }
  if (x.field_ids.size() != x.fields.size()) {
    throw Error(Error::Kind::kUnsupported,
                path + ": secondary indexes of tables below level 4 are not supported");
  }

  const int nf = static_cast<int>(x.fields.size());
  auto name_at = [&](int i) { return x.fields[static_cast<std::size_t>(i)].name; };
  // The indexed fields come first, then every key field of the table and the block number
  // (keyed), or the record's number, block and offset (unkeyed). A non-maintained index keeps
  // the shape of the table it was built for: one made before the table got its key is unkeyed.
  const bool unkeyed_shape = nf >= 4 && SameName(name_at(nf - 3), "Tup No") &&
                             SameName(name_at(nf - 2), "Blk Num") &&
                             SameName(name_at(nf - 1), "Tup Offset");
  int m = 0;
  if (unkeyed_shape) {
    m = nf - 3;
  } else if (IsKeyed(db)) {
    m = nf - 1 - db.key_fields;
  }
  if (m <= 0) Mismatch(path, "its fields do not fit the key of the table");

  SecondaryDefinition& def = found.definition;
  def.named = named_type;
  def.number = files.kind.number;
  def.maintained = x.file_type == FileType::kMaintainedX || x.file_type == FileType::kMaintainedXG;
  def.unique = (x.index_flags & kIndexUniqueFlag) != 0;
  def.case_insensitive = (x.index_flags & kIndexCaseInsensitiveFlag) != 0;
  for (int i = 0; i < m; ++i) {
    const int number = x.field_ids[i] & 0x7FFF;
    def.fields.push_back(ResolveField(number, name_at(i), db, path));
    def.descending.push_back((x.field_ids[i] & 0x8000) != 0);
  }
  if (def.named) {
    def.name = x.index_name;
    if (def.name.empty()) Mismatch(path, "a named index without a name");
  } else {
    def.name = db.fields[static_cast<std::size_t>(def.fields[0])].name;
    if (m != 1 || def.fields[0] + 1 != files.kind.number) {
      Mismatch(path, "a single-field index file that does not index field " +
                         std::to_string(files.kind.number));
    }
  }

  // The definition must reproduce the file's own layout, or the file belongs to another
  // version of the table. A non-maintained index built before the table got its key has the
  // unkeyed layout: it is out of date, and the engine rebuilds it when it is used.
  auto fits = [&](int key_fields) {
    const SecondaryLayout layout = MakeSecondaryLayout(db.fields, key_fields, def, path);
    bool same = static_cast<int>(layout.fields.size()) == nf &&
                layout.key_part_count == x.key_fields && layout.record_size == x.record_size;
    for (int i = 0; same && i < nf; ++i) {
      same = layout.fields[static_cast<std::size_t>(i)].type == x.fields[i].type &&
             layout.fields[static_cast<std::size_t>(i)].size == x.fields[i].size;
    }
    return same;
  };
  if (!fits(IsKeyed(db) ? db.key_fields : 0)) {
    if (def.maintained || !unkeyed_shape || !IsKeyed(db) || !fits(0)) {
      Mismatch(path,
               "its record layout does not match the fields and key of the table: it was written "
               "for another version of the table; drop the index and create it again");
    }
    found.built_without_key = true;
  }
  return found;
}

std::vector<FoundSecondaryIndex> ReadSecondaryIndexes(Env& env, const std::string& db_path,
                                                      const TableHeader& db) {
  std::vector<FoundSecondaryIndex> found;
  for (const SecondaryFiles& files : FindSecondaryFiles(env, db_path)) {
    found.push_back(ReadSecondaryIndex(env, files, db));
  }
  return found;
}

IndexDef ToIndexDef(const SecondaryDefinition& definition, const TableHeader& db) {
  IndexDef def;
  def.name = definition.name;
  for (int field : definition.fields) {
    def.fields.push_back(db.fields[static_cast<std::size_t>(field)].name);
  }
  def.unique = definition.unique;
  def.descending = std::any_of(definition.descending.begin(), definition.descending.end(),
                               [](bool d) { return d; });
  def.case_insensitive = definition.case_insensitive;
  def.maintained = definition.maintained;
  return def;
}

}  // namespace pdx
