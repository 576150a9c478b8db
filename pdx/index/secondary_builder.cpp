/*
 * Turns a table's records into the sorted records of one secondary index, all held in one buffer.
 * CollectSecondaryRecords reads the table block by block and Add appends a record for each row;
 * Finish then checks capitals, settles an order, checks uniqueness and rewrites the buffer in that
 * order. Sorting works on record numbers, so the records themselves move once, at the end.
 * KeepOrderOf has to come before Finish, which uses up the previous records, and record() and
 * ForEach follow index order only after Finish.
 */
#include "pdx/index/secondary_builder.h"

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <unordered_map>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/format/code_page.h"
#include "pdx/format/field_codec.h"
#include "pdx/index/case_fold.h"
#include "pdx/index/driver_collation.h"
#include "pdx/storage/block_reader.h"

namespace pdx {
namespace {

// Ends a refusal for want of a sort order's rules: what the user can do.
constexpr const char* kKnownSortOrderAdvice =
    ". To go on, give the table a sort order this program knows (ascii, ANSIINTL, ANSII850 or "
    "intl) in the program that made it, then try again";

// For messages only: byte fields show just their length, and dates and times their raw count.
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
    std::string table, std::function<std::string(const std::uint8_t*)> describe, int code_page)
    : definition_(definition),
      layout_(std::move(layout)),
      sort_order_name_(std::move(sort_order_name)),
      table_(std::move(table)),
      describe_(std::move(describe)),
      code_page_(code_page) {}

// Scans the stored text up to its first zero byte or the field's full size. ASCII bytes pass, and
// so does a byte that the code page maps to something other than a small letter. When the code
// page itself is not known, any byte from 0x80 up counts as an unknown capital, since nothing can
// rule it out.
bool HasUnknownCapital(const SecondaryLayout& layout, int code_page, int part,
                       const std::uint8_t* x_record) {
  if (layout.collation != nullptr) return false;  // the driver's own capitals
  // Parts past indexed_count are not indexed fields, so the question does not arise for them.
  if (part >= layout.indexed_count) return false;
  const SecondaryLayout::Part& p = layout.parts[static_cast<std::size_t>(part)];
  if (!p.upper_case) return false;
  const std::uint8_t* v = x_record + p.x_offset;
  for (int k = 0; k < p.size && v[k] != 0; ++k) {
    if (v[k] < 0x80) continue;
    const CodePage* cp = CodePage::Find(code_page);
    if (cp != nullptr && !IsLowerCaseBeyondAscii(cp->ToUnicode(v[k]))) continue;
    return true;
  }
  return false;
}

Error UnknownOrderError(const SecondaryDefinition& definition, const std::string& table,
                        const std::string& sort_order_name, const std::string& ambiguity) {
  return Error(Error::Kind::kUnsupported, "cannot keep " + IndexLabel(definition) + " of " + table +
                                              " in the order of its sort order '" +
                                              sort_order_name + "': " + ambiguity +
                                              kKnownSortOrderAdvice);
}

Error UniqueViolationError(const SecondaryDefinition& definition, const std::string& table,
                           const std::string& value) {
  return Error(Error::Kind::kKeyViolation, "key violation: unique " + IndexLabel(definition) +
                                               " of " + table + " would hold " + value + " twice");
}

Error UnknownCapitalError(const SecondaryDefinition& definition, const SecondaryLayout& layout,
                          int part, const std::string& sort_order_name, const std::string& table,
                          const std::string& value) {
  return Error(Error::Kind::kUnsupported, "cannot keep case-insensitive " + IndexLabel(definition) +
                                              " of " + table + ": field '" +
                                              layout.fields[static_cast<std::size_t>(part)].name +
                                              "' holds " + value +
                                              ", and the capital letter that sort "
                                              "order '" +
                                              sort_order_name +
                                              "' gives a small letter beyond ASCII "
                                              "is not known" +
                                              kKnownSortOrderAdvice);
}

// The returned function holds its own copies of the layout and the table name, so it can outlive
// the arguments. A field that cannot be decoded becomes a placeholder, so that describing a record
// for one error does not raise another in its place.
std::function<std::string(const std::uint8_t*)> DescribeSecondaryRecord(
    const SecondaryLayout& layout, int code_page, const std::string& table) {
  const TextCodec text{CodePage::Find(code_page), code_page};
  return [layout, text, table](const std::uint8_t* x) {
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
}

// Grows the buffer first and fills the new slot in place: with 20-byte records the third one,
// count_ being 2, starts at byte 40. Growing may move the buffer, so pointers obtained from
// record() do not survive an Add.
void SecondaryIndexBuilder::Add(const std::uint8_t* db_record, const RecordPlace& place) {
  const std::size_t size = static_cast<std::size_t>(layout_.record_size);
  records_.resize(records_.size() + size);
  FillSecondaryRecord(layout_, db_record, place, records_.data() + count_ * size);
  ++count_;
}

void SecondaryIndexBuilder::KeepOrderOf(std::vector<std::uint8_t> records) {
  previous_ = std::move(records);
}

// Sorts record numbers and leaves the records where they are. The sort is stable, so records that
// compare equal stay in the order they were added, which is table order when
// CollectSecondaryRecords filled the builder.
std::vector<std::uint32_t> SecondaryIndexBuilder::SortedOrder(const SecondaryOrder& order) const {
  const std::size_t size = static_cast<std::size_t>(layout_.record_size);
  std::vector<std::uint32_t> index(count_);
  std::iota(index.begin(), index.end(), 0u);
  const std::uint8_t* base = records_.data();
  std::stable_sort(index.begin(), index.end(), [&](std::uint32_t a, std::uint32_t b) {
    return order.Compare(base + a * size, base + b * size) < 0;
  });
  return index;
}

// The records that the previous index holds keep their order there, which the engine that
// wrote it settled; the others are merged in by our order. Empty when the previous index cannot
// serve (a record found twice).
std::vector<std::uint32_t> SecondaryIndexBuilder::OrderAfterPrevious(
    const SecondaryOrder& order, std::vector<bool>& kept) const {
  const std::size_t size = static_cast<std::size_t>(layout_.record_size);
  const std::size_t key = static_cast<std::size_t>(layout_.key_size);
  // The previous records sorted by their bytes, looked up by binary search: 4 bytes a record
  // where a hash map of strings took some eighty.
  const std::size_t previous_count = previous_.size() / size;
  auto previous_at = [&](std::uint32_t i) { return previous_.data() + i * size; };
  std::vector<std::uint32_t> by_bytes(previous_count);
  std::iota(by_bytes.begin(), by_bytes.end(), 0u);
  // Only the first key_size bytes identify a record; what follows them may differ between the old
  // index and the new records without breaking the match.
  std::sort(by_bytes.begin(), by_bytes.end(), [&](std::uint32_t a, std::uint32_t b) {
    return std::memcmp(previous_at(a), previous_at(b), key) < 0;
  });
  // Equal keys are neighbours after the sort, so one pass finds them. With two previous records
  // alike there is no telling which position belongs to which row.
  for (std::size_t i = 1; i < by_bytes.size(); ++i)
    if (std::memcmp(previous_at(by_bytes[i - 1]), previous_at(by_bytes[i]), key) == 0) return {};
  std::vector<bool> taken(previous_count, false);
  std::vector<std::pair<std::size_t, std::uint32_t>> old_records;  // previous position, record
  std::vector<std::uint32_t> fresh;
  for (std::uint32_t i = 0; i < count_; ++i) {
    const std::uint8_t* p = record(i);
    const auto it = std::lower_bound(by_bytes.begin(), by_bytes.end(), p,
                                     [&](std::uint32_t a, const std::uint8_t* r) {
                                       return std::memcmp(previous_at(a), r, key) < 0;
                                     });
    // A record found twice is not the same record.
    if (it == by_bytes.end() || taken[*it] || std::memcmp(previous_at(*it), p, key) != 0) {
      fresh.push_back(i);
    } else {
      taken[*it] = true;
      old_records.emplace_back(*it, i);
    }
  }
  // Pairs sort by their first member, the position in the previous index, which brings back that
  // index's order whatever order the table has now.
  std::sort(old_records.begin(), old_records.end());
  std::stable_sort(fresh.begin(), fresh.end(), [&](std::uint32_t a, std::uint32_t b) {
    return order.Compare(record(a), record(b)) < 0;
  });
  std::vector<std::uint32_t> merged;
  merged.reserve(count_);
  kept.assign(count_, false);
  std::size_t o = 0;
  std::size_t f = 0;
  while (o < old_records.size() || f < fresh.size()) {
    // The old run need not be sorted by our order, so a fresh record goes in before the first old
    // one that compares greater, and ties go to the old. Old 10, 30, 20 with fresh 25 gives 10,
    // 25, 30, 20. Finish judges afterwards whether the result can stand.
    const bool take_old =
        f == fresh.size() || (o < old_records.size() &&
                              order.Compare(record(old_records[o].second), record(fresh[f])) <= 0);
    if (take_old) {
      // Marked by record number, not by place in the merged sequence; Finish looks it up the same
      // way.
      kept[old_records[o].second] = true;
      merged.push_back(old_records[o++].second);
    } else {
      merged.push_back(fresh[f++]);
    }
  }
  return merged;
}

void SecondaryIndexBuilder::ForEach(const std::function<void(const std::uint8_t*)>& each) const {
  for (std::size_t i = 0; i < count_; ++i) each(record(i));
}

std::string SecondaryIndexBuilder::Label() const {
  return IndexLabel(definition_) + " of " + table_;
}

void SecondaryIndexBuilder::Finish() {
  // Comes before any ordering, because a record whose capital is not known has no certain place,
  // and the error can then name the field and value at fault.
  for (int p = 0; p < layout_.indexed_count; ++p) {
    for (std::size_t i = 0; i < count_; ++i) {
      if (HasUnknownCapital(layout_, code_page_, p, record(i)))
        throw UnknownCapitalError(definition_, layout_, p, sort_order_name_, table_,
                                  describe_(record(i)));
    }
  }
  const std::size_t size = static_cast<std::size_t>(layout_.record_size);
  const SecondaryOrder order(layout_, definition_.case_insensitive, sort_order_name_);

  // Neighbours from the previous index are in the true order already; every other pair must be
  // in an order every driver agrees on.
  auto check = [&](const std::vector<std::uint32_t>& sequence, const std::vector<bool>& kept,
                   bool throw_on_ambiguity) {
    for (std::size_t i = 1; i < sequence.size(); ++i) {
      const std::uint8_t* a = record(sequence[i - 1]);
      const std::uint8_t* b = record(sequence[i]);
      const std::string ambiguity = order.Ambiguity(a, b, layout_.fields);
      // An empty `kept` means that the sequence is our own sort, so no pair is excused.
      const bool both_kept = !kept.empty() && kept[sequence[i - 1]] && kept[sequence[i]];
      if (both_kept) {
        // Where our order is certain, it must be the previous index's, or that index is not
        // to be trusted.
        if (ambiguity.empty() && order.Compare(a, b) > 0) return false;
        continue;
      }
      if (!ambiguity.empty()) {
        if (!throw_on_ambiguity) return false;
        throw UnknownOrderError(definition_, table_, sort_order_name_, ambiguity);
      }
    }
    return true;
  };

  std::vector<std::uint32_t> sequence;
  std::vector<bool> kept;
  // The previous order is tried first. If it holds duplicates or contradicts a certain comparison,
  // the sequence is emptied and the records are sorted from scratch below. An ambiguous pair with
  // at least one fresh record throws at once instead, without trying the plain sort.
  if (!previous_.empty()) {
    sequence = OrderAfterPrevious(order, kept);
    if (!sequence.empty() && !check(sequence, kept, true)) sequence.clear();
  }
  if (sequence.empty()) {
    kept.clear();
    sequence = SortedOrder(order);
    // The result needs no test: with no kept records the check either throws or returns true.
    check(sequence, kept, true);
  }

  if (definition_.unique) {
    // Two records with the same value, as the index compares values, wherever they stand.
    std::unordered_map<std::string, std::uint32_t> seen;
    // Looks at all records rather than at neighbours, so it does not depend on equal values ending
    // up side by side. Each part adds its full fixed size, so parts cannot run into each other:
    // with sizes 2 and 3 the first two bytes belong to the first field in every record.
    for (std::uint32_t i = 0; i < count_; ++i) {
      std::string value;
      for (int p = 0; p < layout_.indexed_count; ++p) {
        const SecondaryLayout::Part& part = layout_.parts[static_cast<std::size_t>(p)];
        const std::uint8_t* v = record(i) + part.x_offset;
        // Stored in capitals already where the index ignores case: "Zz" and "ZZ" are one value.
        value.append(reinterpret_cast<const char*>(v), static_cast<std::size_t>(part.size));
      }
      if (!seen.emplace(std::move(value), i).second) {
        throw UniqueViolationError(definition_, table_, describe_(record(i)));
      }
    }
  }

  // sequence[i] is the number of the record that goes to place i: 2, 0, 1 puts the third record
  // first. A second buffer is needed because copying within the first would overwrite records not
  // yet moved, so memory briefly holds the records twice.
  std::vector<std::uint8_t> sorted(records_.size());
  for (std::size_t i = 0; i < count_; ++i) {
    std::memcpy(sorted.data() + i * size, record(sequence[i]), size);
  }
  // From here record(i) means the i-th in index order, and the numbers in `sequence` and `kept` no
  // longer apply.
  records_ = std::move(sorted);
  previous_.clear();
}

SecondaryIndexBuilder CollectSecondaryRecords(Env& env, const std::string& db_path,
                                              const TableHeader& db,
                                              const SecondaryDefinition& definition,
                                              const std::string& table) {
  // Without a primary key the layout is given no key fields.
  const bool keyed = db.file_type == FileType::kKeyedDb;
  SecondaryLayout layout =
      MakeSecondaryLayout(db.fields, keyed ? db.key_fields : 0, definition, table);
  // Has to be set before the next two steps: `describe` copies the layout, and the builder then
  // takes it over by move.
  layout.collation = DriverCollation::Find(db.sort_order_name, db.code_page);
  auto describe = DescribeSecondaryRecord(layout, db.code_page, table);
  SecondaryIndexBuilder builder(definition, std::move(layout), db.sort_order_name, table, describe,
                                db.code_page);
  auto file = env.OpenForRead(db_path);
  BlockReader reader(*file, db, db_path);
  Block block;
  RecordPlace place;
  std::uint32_t ordinal = 1;  // the engine counts records from 1
  while (reader.Next(block)) {
    place.block = static_cast<std::uint16_t>(block.number);
    for (int i = 0; i < block.count; ++i) {
      // The ordinal runs on across blocks, while the offset starts again in each one. With
      // 100-byte records and three in the first block, the second record of the next block gets
      // ordinal 5 and offset 100.
      place.tuple_number = ordinal++;
      place.tuple_offset = static_cast<std::uint16_t>(i * db.record_size);
      builder.Add(block.Record(i, db.record_size), place);
    }
  }
  return builder;
}

// The previous order goes in after collecting and before Finish, which is the only step that reads
// it. If Finish throws, no builder reaches the caller, so a returned one is sorted and has passed
// its checks.
SecondaryIndexBuilder BuildSecondaryIndex(Env& env, const std::string& db_path,
                                          const TableHeader& db,
                                          const SecondaryDefinition& definition,
                                          const std::string& table,
                                          std::vector<std::uint8_t> previous) {
  SecondaryIndexBuilder builder = CollectSecondaryRecords(env, db_path, db, definition, table);
  if (!previous.empty()) builder.KeepOrderOf(std::move(previous));
  builder.Finish();
  return builder;
}

}  // namespace pdx
