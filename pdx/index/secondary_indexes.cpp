/*
 * Carries a table's secondary indexes through a rewrite of the table, and lists, creates, drops
 * and checks them. Whatever changes an index puts new .X and .Y files, or removals, into the
 * caller's PendingSwitch, so the files in use are only read here. For a rewrite, RewriteFollowers
 * is made from the old files and the new header, takes the new table's blocks, and hands its
 * records to RebuildSecondaryIndexes. That function needs the new .DB readable and the old one
 * still in its place; an index without a follower's result is worked out from the new .DB instead.
 */
#include "pdx/index/secondary_indexes.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "pdx/error.h"
#include "pdx/format/header.h"
#include "pdx/index/secondary_builder.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/index/secondary_files.h"
#include "pdx/index/secondary_follow.h"
#include "pdx/index/secondary_stream.h"
#include "pdx/index/secondary_writer.h"
#include "pdx/storage/block_reader.h"

namespace pdx {
namespace {

// Compares without regard to case, so "Naam" equals "NAAM". The sizes are compared first because
// std::equal takes its length from `a` alone and would read past a shorter `b`.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The cast keeps bytes above 0x7F from reaching tolower as negative numbers, for which
           // its behaviour is undefined.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Holds the file open for this call only; an Error from the read goes to the caller, and some
// callers here catch it to carry on without the header.
TableHeader ReadHeader(Env& env, const std::string& path) {
  auto file = env.OpenForRead(path);
  return TableHeader::Read(*file, path);
}

// An index found without a .Y gets a path for one beside its .X: same folder, same stem and same
// number, with the tree form of the extension. The case of the extension follows the .DB.
std::string TreePathFor(const std::string& db_path, const SecondaryFiles& files) {
  if (!files.y_path.empty()) return files.y_path;
  const PathParts x = SplitTablePath(files.x_path);
  SecondaryFileKind kind = files.kind;
  kind.tree = true;
  return x.dir + x.stem + SecondaryExtension(kind, LowerCaseExtension(db_path));
}

// Gives the first match, or null. The pointer points into `all`, so the vector must outlive it.
const FoundSecondaryIndex* FindByName(const std::vector<FoundSecondaryIndex>& all,
                                      std::string_view name) {
  for (const FoundSecondaryIndex& found : all) {
    if (SameName(found.definition.name, name)) return &found;
  }
  return nullptr;
}

// Writes the .X and .Y of one index under temporary names into `change`.
void WriteIntoSwitch(Env& env, PendingSwitch& change, const TableHeader& db,
                     const SecondaryDefinition& definition, const SecondaryRecords& builder,
                     const std::string& x_path, const std::string& y_path,
                     const TableHeader* previous_x, const TableHeader* previous_y,
                     const std::string& stem) {
  SecondaryWriteInput input;
  input.db = &db;
  input.definition = &definition;
  input.builder = &builder;
  input.previous_x = previous_x;
  input.previous_y = previous_y;
  const PathParts x = SplitTablePath(x_path);
  const PathParts y = SplitTablePath(y_path);
  // A rebuilt index keeps the table name its old header carried; without an old header the name is
  // the table's stem plus the extension of the final path, not of the temporary one.
  input.x_name = previous_x ? previous_x->table_name : stem + x.extension;
  input.y_name = previous_y ? previous_y->table_name : stem + y.extension;
  const std::string x_temp = change.TempFor(x_path);
  const std::string y_temp = change.TempFor(y_path);
  // The writer leaves flushing to the caller, so both files must be registered with SyncAtCommit
  // below; otherwise nothing here would ask for them to reach the disk before they take over.
  WriteSecondaryFiles(env, input, x_temp, y_temp, Flush::kByCaller);
  change.SyncAtCommit(x_temp);
  change.SyncAtCommit(y_temp);
}

// An index as it stands, when its layout is the one the new table gives it: the order its
// records are in is kept for the records that stay. Empty when it cannot serve.
std::optional<PreviousSecondaryIndex> PreviousIndex(const FoundSecondaryIndex& found,
                                                    const TableHeader& old_db,
                                                    const TableHeader& new_db) {
  // Only a keyed table contributes key fields to the layout; for any other file type the count is
  // taken as 0, whatever key_fields says.
  auto key_of = [](const TableHeader& db) {
    return db.file_type == FileType::kKeyedDb ? db.key_fields : 0;
  };
  try {
    // Both layouts come from the same definition, so a difference between them can only come from
    // the table's fields or its key.
    const SecondaryLayout before =
        MakeSecondaryLayout(old_db.fields, key_of(old_db), found.definition, found.files.x_path);
    const SecondaryLayout after =
        MakeSecondaryLayout(new_db.fields, key_of(new_db), found.definition, found.files.x_path);
    // The old layout must also agree with the record size in the .X header, or the file's records
    // would be read at the wrong width.
    if (before.parts.size() != after.parts.size() || before.key_size != after.key_size ||
        before.record_size != found.x_header.record_size) {
      return {};
    }
    for (std::size_t i = 0; i < before.parts.size(); ++i) {
      const SecondaryLayout::Part& a = before.parts[i];
      const SecondaryLayout::Part& b = after.parts[i];
      // Every part must come from the same place in both tables. If a field is put in front of an
      // indexed one, db_field goes from 2 to 3, say, and the old order is not used.
      if (a.source != b.source || a.db_field != b.db_field || a.size != b.size ||
          a.type != b.type) {
        return {};
      }
    }
    return PreviousSecondaryIndex{found.files.x_path, found.x_header};
  } catch (const Error&) {
    return {};  // a damaged index is rebuilt from the table alone
  }
}

// A non-maintained index whose records cannot be rebuilt keeps them and is marked out of date:
// its record of the table's change count no longer matches the table's.
void MarkOutOfDate(Env& env, PendingSwitch& change, const FoundSecondaryIndex& found,
                   const TableHeader& new_db) {
  TableHeader x = found.x_header;
  std::vector<std::uint8_t> header = x.Serialize();
  // Adding 0x80 to a byte always gives a different byte, so the mark cannot match by chance: a
  // change count of 0x10 is stored as 0x90, and 0xF0 wraps to 0x70.
  header[0x2F] = static_cast<std::uint8_t>(new_db.change_count + 0x80);
  auto in = env.OpenForRead(found.files.x_path);
  auto out = env.Create(change.TempFor(found.files.x_path));
  out->Append(header.data(), header.size());
  std::vector<std::uint8_t> buf(1 << 16);
  const std::uint64_t size = in->Size();
  // The copy starts after the old header, since the altered one is already written; the index
  // records follow unchanged.
  for (std::uint64_t at = static_cast<std::uint64_t>(x.header_size); at < size;) {
    const std::size_t n = in->Read(at, buf.size(), buf.data());
    if (n == 0) break;
    out->Append(buf.data(), n);
    at += n;
  }
  out->Sync();
  out->Close();
}

}  // namespace

// Call before changing a table. It throws on the first stray file only, so with two of them the
// second is named on the next try.
void CheckSecondaryIndexes(Env& env, const std::string& db_path) {
  // Every index must be one the engine understands; reading the definitions says so. A file that
  // is no index of this table is the user's: it is named, never removed or rewritten.
  if (FindSecondaryFiles(env, db_path).empty()) return;
  const std::vector<std::string> stray = StraySecondaryIndexes(env, db_path);
  if (!stray.empty())
    throw Error(Error::Kind::kCorrupt,
                stray.front() +
                    "; the table is not changed while that file lies beside it. To go on, move "
                    "that file out of the table's folder if it belongs to another table, or "
                    "repair the table with pdxrepair \"" +
                    db_path +
                    "\" (it keeps that file in a folder beside the table), then try again");
}

// Each string returned is the message of the error that reading the file gave, ready to show to
// the user.
std::vector<std::string> StraySecondaryIndexes(Env& env, const std::string& db_path) {
  std::vector<std::string> out;
  const std::vector<SecondaryFiles> all = FindSecondaryFiles(env, db_path);
  if (all.empty()) return out;
  const TableHeader db = ReadHeader(env, db_path);
  for (const SecondaryFiles& files : all) {
    try {
      ReadSecondaryIndex(env, files, db);
    } catch (const Error& e) {
      // Only kCorrupt means that the file is no index of this table. Other errors, such as a
      // failed read, say nothing about that and go to the caller.
      if (e.kind() != Error::Kind::kCorrupt) throw;
      out.push_back(e.what());
    }
  }
  return out;
}

// Sets up a follower for each index whose entries can be carried over while the table is
// rewritten, which spares reading the new file again. It does not throw an Error: an index left
// out here is handled by RebuildSecondaryIndexes.
RewriteFollowers::RewriteFollowers(Env& env, const std::string& db_path,
                                   const TableHeader& new_db) {
  try {
    if (FindSecondaryFiles(env, db_path).empty()) return;
    const TableHeader old_db = ReadHeader(env, db_path);
    if (!OnlyFieldsAdded(old_db, new_db)) return;
    for (const FoundSecondaryIndex& found : ReadSecondaryIndexes(env, db_path, old_db)) {
      // An index built without the key is only marked out of date later, so following it would be
      // wasted; one whose layout changes has no old order to keep.
      if (found.built_without_key || !PreviousIndex(found, old_db, new_db)) continue;
      auto follower = std::make_unique<MovedRecordsFollower>(env, found, old_db, new_db, db_path);
      if (follower->Following())
        followers_.push_back({found.files.x_path, std::move(follower), nullptr});
    }
  } catch (const Error&) {
    // One failure drops all followers, including those already set up, so that no index depends on
    // a half-finished setup.
    followers_.clear();  // the rebuild reads the files and reports what it finds
  }
}

RewriteFollowers::~RewriteFollowers() = default;

// Every block of the new table has to pass through here, with its number in the new file. Take
// compares the records added with the table's count, so a skipped block costs the follower its
// use.
void RewriteFollowers::AddBlock(int number, const std::uint8_t* records, int count) {
  for (auto& f : followers_) f.follower->AddBlock(number, records, count);
}

// Optional, as Take finishes a follower that is not finished yet. It belongs before Take, which
// moves the records out and leaves the pointer null.
void RewriteFollowers::Finish() {
  for (auto& f : followers_)
    if (!f.records) f.records = f.follower->Finish();
}

// Hands over ownership of the records for one index. Null means no follower or a count that
// differs: if the new table holds 1500 records and the follower saw 1480, the caller must work
// from the file.
std::unique_ptr<SecondaryRecords> RewriteFollowers::Take(const std::string& x_path,
                                                         std::uint64_t records) {
  for (auto& f : followers_) {
    if (f.x_path != x_path || f.follower->records_added() != records) continue;
    if (!f.records) f.records = f.follower->Finish();
    return std::move(f.records);
  }
  return nullptr;
}

// Tries the cheapest way first for each index: the follower's records, then FollowMovedRecords
// over the new file, then a full Build. The last still receives the old index, if its layout fits,
// to keep the order of records that stay.
void RebuildSecondaryIndexes(Env& env, const std::string& db_path, const std::string& new_db_path,
                             PendingSwitch& change, RewriteFollowers* followers) {
  if (FindSecondaryFiles(env, db_path).empty()) return;
  const TableHeader old_db = ReadHeader(env, db_path);
  const TableHeader new_db = ReadHeader(env, new_db_path);
  const std::string stem = SplitTablePath(db_path).stem;
  for (const FoundSecondaryIndex& found : ReadSecondaryIndexes(env, db_path, old_db)) {
    if (found.built_without_key) {
      // Out of date already; the engine rebuilds it in the table's layout when it is used.
      MarkOutOfDate(env, change, found, new_db);
      continue;
    }
    std::unique_ptr<SecondaryRecords> builder;
    try {
      const auto previous = PreviousIndex(found, old_db, new_db);
      // Records that only moved keep their entries: no sort.
      if (previous && OnlyFieldsAdded(old_db, new_db)) {
        builder = followers ? followers->Take(found.files.x_path, new_db.num_records) : nullptr;
        if (!builder)
          builder = FollowMovedRecords(env, found, old_db, new_db_path, new_db, db_path);
      }
      if (!builder)
        builder = SecondaryIndexStream::Build(env, new_db_path, new_db, found.definition, db_path,
                                              previous ? &*previous : nullptr);
    } catch (const Error& e) {
      const bool same_layout =
          old_db.file_type == new_db.file_type && old_db.key_fields == new_db.key_fields;
      // Keeping the old records is allowed only if three things hold together: the index is not
      // maintained, the failure is kUnsupported, and the file type and key are unchanged. A
      // maintained index has to be right after the change, so its failure stops the rewrite.
      if (found.definition.maintained || e.kind() != Error::Kind::kUnsupported || !same_layout) {
        throw;
      }
      MarkOutOfDate(env, change, found, new_db);
      continue;
    }
    // The old tree's header serves only as a source for the new one, so losing it is no reason to
    // stop; WriteIntoSwitch then makes up the tree's name from the stem.
    std::optional<TableHeader> previous_y;
    if (!found.files.y_path.empty()) {
      try {
        previous_y = ReadHeader(env, found.files.y_path);
      } catch (const Error&) {
        // A damaged tree is replaced by a new one.
      }
    }
    WriteIntoSwitch(env, change, new_db, found.definition, *builder, found.files.x_path,
                    TreePathFor(db_path, found.files), &found.x_header,
                    previous_y ? &*previous_y : nullptr, stem);
  }
}

// Reads the indexes one by one, so that a file which is no index of this table is left out and the
// others are still listed.
std::vector<IndexDef> ListSecondaryIndexes(Env& env, const std::string& db_path) {
  std::vector<IndexDef> out;
  if (FindSecondaryFiles(env, db_path).empty()) return out;
  const TableHeader db = ReadHeader(env, db_path);
  for (const SecondaryFiles& files : FindSecondaryFiles(env, db_path)) {
    try {
      out.push_back(ToIndexDef(ReadSecondaryIndex(env, files, db).definition, db));
    } catch (const Error& e) {
      // Not an index of this table: reading ignores it (StraySecondaryIndexes names it).
      if (e.kind() != Error::Kind::kCorrupt) throw;
    }
  }
  return out;
}

// Checks the request, picks a file number, then builds and writes. `change` is first used by the
// write at the end, so a request refused for its fields, name or number leaves it untouched.
void CreateSecondaryIndex(Env& env, const std::string& db_path, const SecondaryIndexSpec& spec,
                          PendingSwitch& change) {
  const TableHeader db = ReadHeader(env, db_path);
  if (!db.HasFieldNumbers()) {
    throw Error(Error::Kind::kUnsupported,
                db_path + ": secondary indexes on tables below level 4 are not supported");
  }
  if (spec.fields.empty()) {
    throw Error(Error::Kind::kInvalidArgument,
                db_path + ": index '" + spec.name + "' needs at least one field");
  }
  SecondaryDefinition definition;
  definition.named = !spec.name.empty();
  definition.unique = spec.unique;
  definition.case_insensitive = spec.case_insensitive;
  definition.maintained = true;
  for (const std::string& name : spec.fields) {
    int position = -1;
    for (std::size_t i = 0; i < db.fields.size(); ++i) {
      if (SameName(db.fields[i].name, name)) position = static_cast<int>(i);
    }
    if (position < 0) {
      throw Error(
          Error::Kind::kInvalidArgument,
          db_path + ": index '" + spec.name + "' names no field of the table: '" + name + "'");
    }
    // `fields` and `descending` grow together and match by position; the one flag in the spec
    // applies to every field of the index.
    definition.fields.push_back(position);
    definition.descending.push_back(spec.descending);
  }

  const std::vector<FoundSecondaryIndex> existing = ReadSecondaryIndexes(env, db_path, db);
  const PathParts table = SplitTablePath(db_path);
  SecondaryFileKind kind;
  if (definition.named) {
    definition.name = spec.name;
    if (FindByName(existing, spec.name) != nullptr) {
      throw Error(Error::Kind::kInvalidArgument,
                  db_path + ": an index named '" + spec.name + "' exists already");
    }
    // The lowest .XGn number that no file of the family uses, trees left over included.
    std::set<int> used;
    for (const SecondaryFiles& files : FindSecondaryFiles(env, db_path)) {
      if (files.kind.named) used.insert(files.kind.number);
    }
    // A leftover tree without its .X still occupies its number: reusing it would give the new
    // index's .Y the path of that old file.
    for (const std::string& orphan : FindOrphanSecondaryTrees(env, db_path)) {
      const auto orphan_kind = ParseSecondaryExtension(SplitTablePath(orphan).extension);
      if (orphan_kind && orphan_kind->named) used.insert(orphan_kind->number);
    }
    kind.named = true;
    while (used.count(kind.number)) ++kind.number;
    // Numbers run from 0 to 15. With 0, 1 and 3 in use the new index gets 2; with all sixteen
    // taken the search ends at 16 and is refused.
    if (kind.number > 15) {
      throw Error(Error::Kind::kUnsupported,
                  db_path + ": the table has 16 named indexes, the most this engine writes");
    }
  } else {
    if (definition.fields.size() != 1 || spec.unique || spec.case_insensitive || spec.descending) {
      throw Error(Error::Kind::kInvalidArgument,
                  db_path +
                      ": an index without a name indexes one field, case-sensitive, "
                      "ascending and not unique; give the index a name");
    }
    definition.name = db.fields[static_cast<std::size_t>(definition.fields[0])].name;
    // The number of an unnamed index is the field's position counted from 1, which is why a field
    // can have only one. In a table of Nr, Naam and Code, an index on Naam gets 2 and the file
    // .X02.
    kind.number = definition.fields[0] + 1;
    for (const FoundSecondaryIndex& found : existing) {
      // Only unnamed indexes can clash here; a named one may bear the same number, because its
      // extension is of the other form.
      if (!found.definition.named && found.definition.number == kind.number) {
        throw Error(Error::Kind::kInvalidArgument,
                    db_path + ": field '" + definition.name + "' has a single-field index already");
      }
    }
  }
  definition.number = kind.number;

  // Checked as it is written: a refused index leaves only temporary files, which go.
  const auto builder = SecondaryIndexStream::Build(env, db_path, db, definition, db_path, nullptr,
                                                   SecondaryIndexStream::Checks::kWhileWriting);
  const bool lower = LowerCaseExtension(db_path);
  const std::string x_path = table.dir + table.stem + SecondaryExtension(kind, lower);
  SecondaryFileKind tree_kind = kind;
  tree_kind.tree = true;
  const std::string y_path = table.dir + table.stem + SecondaryExtension(tree_kind, lower);
  WriteIntoSwitch(env, change, db, definition, *builder, x_path, y_path, nullptr, nullptr,
                  table.stem);
}

// Returns false, with `change` untouched, when no index has that name. Otherwise both files are
// removed through the switch, the .Y only if there is one.
bool DropSecondaryIndex(Env& env, const std::string& db_path, std::string_view name,
                        PendingSwitch& change) {
  const TableHeader db = ReadHeader(env, db_path);
  const std::vector<FoundSecondaryIndex> existing = ReadSecondaryIndexes(env, db_path, db);
  const FoundSecondaryIndex* found = FindByName(existing, name);
  if (found == nullptr) return false;
  change.Remove(found->files.x_path);
  if (!found->files.y_path.empty()) change.Remove(found->files.y_path);
  return true;
}

}  // namespace pdx
