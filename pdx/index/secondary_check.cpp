/*
 * Checks a table's index files by working out from the table's data what each should hold and
 * comparing that with what the file holds. CheckIndexes runs the primary check, then one check per
 * secondary index, then reports trees whose .X file is absent. Each check fills an IndexCheck,
 * where notes explain and ok turns false only for a real disagreement. A secondary index is
 * compared in two steps, its records against the table and then its tree against its own blocks,
 * and the second step runs only when the first found no disagreement.
 */
#include "pdx/index/secondary_check.h"

#include <algorithm>
#include <cstring>

#include "pdx/error.h"
#include "pdx/format/header.h"
#include "pdx/index/key_order.h"
#include "pdx/index/primary_index.h"
#include "pdx/index/secondary_builder.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/storage/block_reader.h"
#include "pdx/storage/table_family.h"

namespace pdx {
namespace {

TableHeader ReadHeader(Env& env, const std::string& path) {
  auto file = env.OpenForRead(path);
  return TableHeader::Read(*file, path);
}

// The level-1 entries that an index over the data file `path` must hold: per block in chain
// order, the first `key_width` bytes of its first record, its number and its record count.
std::vector<IndexEntry> ExpectedLeaves(Env& env, const std::string& path, int key_width) {
  // Walks the block chain instead of the block numbers, because the tree lists blocks in chain
  // order. The header is read again here so that the same function serves both a table and an .X
  // file.
  const TableHeader h = ReadHeader(env, path);
  auto file = env.OpenForRead(path);
  BlockReader reader(*file, h, path);
  std::vector<IndexEntry> leaves;
  Block block;
  while (reader.Next(block)) {
    // An empty block has no first record to take a key from, so no entry is expected for it.
    if (block.count == 0) continue;
    IndexEntry e;
    e.key.assign(block.records.begin(), block.records.begin() + key_width);
    e.block = block.number;
    e.count = block.count;
    leaves.push_back(std::move(e));
  }
  return leaves;
}

void CompareLeaves(Env& env, const std::string& tree_path, const std::vector<IndexEntry>& want,
                   IndexCheck& check) {
  const TableHeader h = ReadHeader(env, tree_path);
  auto file = env.OpenForRead(tree_path);
  const std::vector<IndexEntry> got = ReadIndexLeaves(*file, h, tree_path);
  // The counts are compared first because the loop below indexes both lists with the same
  // position. Only the first difference is noted.
  if (got.size() != want.size()) {
    check.ok = false;
    check.notes.push_back(tree_path + ": " + std::to_string(got.size()) + " entries for " +
                          std::to_string(want.size()) + " data blocks");
    return;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i]) {
      check.ok = false;
      check.notes.push_back(tree_path + ": entry " + std::to_string(i + 1) +
                            " does not match data block " + std::to_string(want[i].block));
      return;
    }
  }
}

// The records in chain order must ascend in the key's order; where the sort order leaves two
// neighbours' order open, that is noted and not failed.
void CheckKeyOrder(Env& env, const std::string& db_path, const TableHeader& db,
                   const KeyOrder& order, IndexCheck& check) {
  auto file = env.OpenForRead(db_path);
  BlockReader reader(*file, db, db_path);
  std::vector<std::uint8_t> previous;
  // Counts records across all blocks. At a comparison it equals the 1-based number of the previous
  // record: for the third record n is 2, so the note reads "records 2 and 3".
  long long n = 0;
  Block block;
  while (reader.Next(block)) {
    for (int i = 0; i < block.count; ++i, ++n) {
      const std::uint8_t* key = block.Record(i, db.record_size);
      if (n > 0) {
        // Asked before Compare, since Compare's answer decides nothing for a pair whose order is
        // open. The walk then goes on with the next pair.
        const std::string unknown = order.Ambiguity(previous.data(), key);
        if (!unknown.empty()) {
          check.notes.push_back("records " + std::to_string(n) + " and " + std::to_string(n + 1) +
                                ": " + unknown + "; not checked");
        } else if (order.Compare(previous.data(), key) >= 0) {
          // Equal keys end up here too, because the test is >= 0: a primary key must strictly
          // ascend.
          check.ok = false;
          check.notes.push_back(db_path + ": record " + std::to_string(n + 1) + " in block " +
                                std::to_string(block.number) +
                                " is not after the record before it in the order of sort order '" +
                                order.sort_order() + "'");
          return;
        }
      }
      // The key is copied because the next call to Next refills the block, and the first record
      // there is still compared with the last one here.
      previous.assign(key, key + order.width());
    }
  }
}

IndexCheck CheckPrimary(Env& env, const std::string& db_path, const TableHeader& db,
                        const std::string& px_path) {
  IndexCheck check;
  check.index = "primary index";
  check.file = px_path;
  // Without a .PX path there is nothing to compare, so the key order of the table is not examined
  // either.
  if (px_path.empty()) {
    check.ok = false;
    check.notes.push_back("the table is keyed but has no .PX file");
    return check;
  }
  const KeyOrder order(db);
  CompareLeaves(env, px_path, ExpectedLeaves(env, db_path, order.width()), check);
  CheckKeyOrder(env, db_path, db, order, check);
  return check;
}

// Loads all records of a file in chain order, each as its own copy. The header must be that of the
// same file, because its record_size sets the length of each copy.
std::vector<std::vector<std::uint8_t>> RecordsOf(Env& env, const std::string& path,
                                                 const TableHeader& h) {
  auto file = env.OpenForRead(path);
  BlockReader reader(*file, h, path);
  std::vector<std::vector<std::uint8_t>> records;
  Block block;
  while (reader.Next(block)) {
    for (int i = 0; i < block.count; ++i) {
      const std::uint8_t* r = block.Record(i, h.record_size);
      records.emplace_back(r, r + h.record_size);
    }
  }
  return records;
}

IndexCheck CheckSecondary(Env& env, const std::string& db_path, const TableHeader& db,
                          const FoundSecondaryIndex& found) {
  IndexCheck check;
  check.index = IndexLabel(found.definition);
  check.file = found.files.x_path;
  // No return here: a missing .Y fails the check, but the records of the .X are still compared.
  // The tree comparison at the end is skipped.
  if (found.files.y_path.empty()) {
    check.ok = false;
    check.notes.push_back("no .Y file beside " + found.files.x_path);
  }
  // Such an index stores record number, block and offset where the present table calls for its
  // key, so its records cannot be matched with ones built for the keyed layout.
  if (found.built_without_key) {
    check.notes.push_back(
        "not maintained and out of date (built before the table had its key); rebuilt when used");
    return check;
  }
  const std::vector<std::vector<std::uint8_t>> got =
      RecordsOf(env, found.files.x_path, found.x_header);
  std::vector<std::vector<std::uint8_t>> want;
  bool order_checked = true;
  try {
    const SecondaryIndexBuilder built =
        BuildSecondaryIndex(env, db_path, db, found.definition, db_path);
    // Reading record_size bytes from each built record relies on ReadSecondaryIndex, which rejects
    // an index whose record size differs from the layout its definition gives.
    for (std::size_t i = 0; i < built.size(); ++i) {
      want.emplace_back(built.record(i), built.record(i) + found.x_header.record_size);
    }
  } catch (const Error& e) {
    // A key violation is a finding about the table's data, so it becomes a failed check here.
    // Kinds other than this and kUnsupported go up to CheckIndexes, which records them as a
    // failure of this index.
    if (e.kind() == Error::Kind::kKeyViolation) {
      check.ok = false;
      check.notes.push_back(e.what());
      return check;
    }
    if (e.kind() != Error::Kind::kUnsupported) throw;
    // The order cannot be known here: the same records in any order is what can be checked.
    check.notes.push_back(std::string("order not checked: ") + e.what());
    order_checked = false;
  }
  if (!order_checked) {
    const SecondaryIndexBuilder collected =
        CollectSecondaryRecords(env, db_path, db, found.definition, db_path);
    for (std::size_t i = 0; i < collected.size(); ++i) {
      want.emplace_back(collected.record(i), collected.record(i) + found.x_header.record_size);
    }
  }
  auto got_sorted = got;
  // Sorting both sides by raw bytes lines up equal sets of records by position. This is not the
  // index order and serves the comparison only.
  if (!order_checked) {
    std::sort(got_sorted.begin(), got_sorted.end());
    std::sort(want.begin(), want.end());
  }
  // In a keyed table the key fields find the record; the block number after them is a hint,
  // which the engine leaves behind when a block split moves the record on (engine-written
  // indexes point one block back for records moved that way).
  const bool keyed = db.file_type == FileType::kKeyedDb;
  // With a 20-byte record in a keyed table, 18 bytes must match and the last 2 are the block hint.
  // In an unkeyed table the whole record must match.
  const std::size_t compared =
      static_cast<std::size_t>(found.x_header.record_size) - (keyed ? 2 : 0);
  std::string disagreement;
  std::size_t lagging_hints = 0;
  if (got_sorted.size() != want.size()) {
    disagreement = std::to_string(got.size()) + " records for " + std::to_string(want.size()) +
                   " in the table";
  } else {
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (!std::equal(want[i].begin(), want[i].begin() + static_cast<std::ptrdiff_t>(compared),
                      got_sorted[i].begin())) {
        disagreement =
            "entry " + std::to_string(i + 1) + " " +
            (order_checked ? "is not the table's record that belongs there in index order"
                           : "matches no record of the table");
        break;
      }
      // Reached only when the compared bytes agree, so a difference here lies in the block hint
      // alone. It is counted for a note and does not fail the check.
      if (got_sorted[i] != want[i]) ++lagging_hints;
    }
  }
  if (disagreement.empty() && lagging_hints > 0) {
    check.notes.push_back(std::to_string(lagging_hints) +
                          " entries name another block than the one that holds their record "
                          "(a hint the engine does not update; the key finds the record)");
  }
  if (disagreement.empty() && found.x_header.num_records != got.size()) {
    disagreement = "the header counts " + std::to_string(found.x_header.num_records) +
                   " records, the blocks hold " + std::to_string(got.size());
  }
  // Both branches return before the tree is looked at. Only a maintained index fails.
  if (!disagreement.empty()) {
    if (found.definition.maintained) {
      check.ok = false;
      check.notes.push_back(found.files.x_path + ": " + disagreement +
                            "; the index is stale: rebuild it (drop and create it again)");
    } else {
      check.notes.push_back("not maintained and out of date (" + disagreement +
                            "); rebuilt when used");
    }
    return check;
  }
  if (!found.files.y_path.empty()) {
    // Tree entries carry just the leading key fields of an .X record, so their widths are added
    // up: fields of 10 and 4 bytes give a 14-byte key.
    int key_width = 0;
    for (int i = 0; i < found.x_header.key_fields; ++i) {
      key_width += FieldWidth(found.x_header.fields[static_cast<std::size_t>(i)]);
    }
    CompareLeaves(env, found.files.y_path, ExpectedLeaves(env, found.files.x_path, key_width),
                  check);
  }
  return check;
}

}  // namespace

// Results come in a fixed order: primary, secondary indexes, orphan trees. An unkeyed table gets
// no primary entry, so the list is empty if it has no secondary files either.
std::vector<IndexCheck> CheckIndexes(Env& env, const std::string& db_path) {
  const TableFamily family = TableFamily::Find(env, db_path);
  const TableHeader db = ReadHeader(env, family.db);
  std::vector<IndexCheck> checks;
  if (db.file_type == FileType::kKeyedDb) {
    checks.push_back(CheckPrimary(env, family.db, db, family.Companion(env, "PX")));
  }
  for (const SecondaryFiles& files : FindSecondaryFiles(env, family.db)) {
    // The try sits inside the loop so that one unreadable index is reported and the others are
    // still checked. The label uses the file path because no definition may have been read.
    try {
      checks.push_back(CheckSecondary(env, family.db, db, ReadSecondaryIndex(env, files, db)));
    } catch (const Error& e) {
      IndexCheck check;
      check.index = "secondary index in " + files.x_path;
      check.file = files.x_path;
      check.ok = false;
      check.notes.push_back(e.what());
      checks.push_back(check);
    }
  }
  // The loop above starts from .X files, so a .Y file standing alone would never appear there.
  for (const std::string& orphan : FindOrphanSecondaryTrees(env, family.db)) {
    IndexCheck check;
    check.index = "index tree without its .X file";
    check.file = orphan;
    check.ok = false;
    check.notes.push_back(orphan + " has no .X file beside it");
    checks.push_back(check);
  }
  return checks;
}

}  // namespace pdx
