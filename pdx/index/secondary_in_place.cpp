#include "pdx/index/secondary_in_place.h"

#include "pdx/error.h"
#include "pdx/index/driver_collation.h"
#include "pdx/index/secondary_builder.h"
#include "pdx/index/secondary_definition.h"
#include "pdx/index/secondary_files.h"
#include "pdx/index/secondary_layout.h"
#include "pdx/index/secondary_order.h"
#include "pdx/storage/table_family.h"

namespace pdx {
namespace {

// An index's order, where a new entry stands only where its place is certain and, in a unique
// index, beside no entry of the same value.
class EntryOrder final : public InPlaceOrder {
 public:
  EntryOrder(const SecondaryLayout& layout, const SecondaryDefinition& definition,
             const TableHeader& db)
      : layout_(layout),
        order_(layout, definition.case_insensitive, db.sort_order_name),
        unique_(definition.unique) {}

  int Compare(const std::uint8_t* a, const std::uint8_t* b) const override {
    return order_.Compare(a, b);
  }
  bool Fits(const std::uint8_t* before, const std::uint8_t* record,
            const std::uint8_t* after) const override {
    for (const auto* n : {before, after}) {
      if (n == nullptr) continue;
      const std::uint8_t* a = n == before ? n : record;
      const std::uint8_t* b = n == before ? record : n;
      if (!order_.Ambiguity(a, b, layout_.fields).empty()) return false;
      if (unique_ && order_.SameIndexedValue(a, b)) return false;
    }
    return true;
  }

 private:
  const SecondaryLayout& layout_;
  SecondaryOrder order_;
  bool unique_;
};

}  // namespace

struct SecondaryIndexesInPlace::Index {
  FoundSecondaryIndex found;
  SecondaryLayout layout;
  std::unique_ptr<EntryOrder> order;
  TableHeader y_header;
};

SecondaryIndexesInPlace::SecondaryIndexesInPlace(Env& env) : env_(env) {}
SecondaryIndexesInPlace::~SecondaryIndexesInPlace() = default;

std::unique_ptr<SecondaryIndexesInPlace> SecondaryIndexesInPlace::Open(Env& env,
                                                                       const std::string& db_path,
                                                                       const TableHeader& db) {
  if (db.file_type != FileType::kKeyedDb || db.key_fields < 1) return nullptr;
  auto out = std::make_unique<SecondaryIndexesInPlace>(env);
  try {
    // A maintained index notes at 0x2F the .PX's sync byte of the change that last brought it up
    // to date (every engine-written one does; ours keep both at the table's change count).
    const std::string px = TableFamily::Find(env, db_path).Companion(env, "PX");
    if (px.empty()) return nullptr;
    std::uint8_t px_sync = 0;
    {
      auto f = env.OpenForRead(px);
      px_sync = TableHeader::Read(*f, px).index_sync;
    }
    for (const SecondaryFiles& files : FindSecondaryFiles(env, db_path)) {
      auto index = std::make_unique<Index>();
      index->found = ReadSecondaryIndex(env, files, db);
      const FoundSecondaryIndex& f = index->found;
      // Only an index brought up to date by the table's last change is kept a change at a time;
      // the others are for the rewrite to rebuild or mark.
      if (!f.definition.maintained || f.built_without_key || files.y_path.empty() ||
          f.x_header.raw.size() <= 0x2F || f.x_header.raw[0x2F] != px_sync)
        return nullptr;
      index->layout = MakeSecondaryLayout(db.fields, db.key_fields, f.definition, files.x_path);
      index->layout.collation = DriverCollation::Find(db.sort_order_name, db.code_page);
      if (index->layout.record_size != f.x_header.record_size ||
          index->layout.key_part_count != f.x_header.key_fields)
        return nullptr;
      {
        auto y = env.OpenForRead(files.y_path);
        index->y_header = TableHeader::Read(*y, files.y_path);
      }
      // The .Y's sync byte is not compared: engine-written trees do not hold the .X's count
      // there. The way down the tree is checked against the .X instead.
      const FileType tree = f.definition.named ? FileType::kSecondaryYG : FileType::kSecondaryY;
      if (index->y_header.file_type != tree) return nullptr;
      index->order = std::make_unique<EntryOrder>(index->layout, f.definition, db);
      out->indexes_.push_back(std::move(index));
    }
  } catch (const Error&) {
    return nullptr;  // the rewrite reports what is wrong, or rebuilds it
  }
  return out;
}

InPlaceResult SecondaryIndexesInPlace::PlanInsert(const std::vector<std::uint8_t>& record,
                                                  int block, const TableHeader& db,
                                                  InPlaceChange& change) {
  return Plan(record, block, true, db, change);
}

InPlaceResult SecondaryIndexesInPlace::PlanDelete(const std::vector<std::uint8_t>& record,
                                                  const TableHeader& db, InPlaceChange& change) {
  return Plan(record, 0, false, db, change);
}

InPlaceResult SecondaryIndexesInPlace::Plan(const std::vector<std::uint8_t>& record, int block,
                                            bool insert, const TableHeader& db,
                                            InPlaceChange& change) {
  for (const auto& index : indexes_) {
    const SecondaryLayout& layout = index->layout;
    const FoundSecondaryIndex& f = index->found;
    std::vector<std::uint8_t> entry(static_cast<std::size_t>(layout.record_size));
    RecordPlace place;
    place.block = static_cast<std::uint16_t>(block);
    FillSecondaryRecord(layout, record.data(), place, entry.data());
    if (insert) {
      for (int part = 0; part < layout.indexed_count; ++part)
        if (HasUnknownCapital(layout, db.code_page, part, entry.data()))
          return InPlaceResult::kNotInPlace;  // the rewrite names the letter it cannot know
    }
    // The header as a rebuild leaves it: its own change counted, the table's noted at 0x2F.
    TableHeader xh = f.x_header;
    xh.change_count = static_cast<std::uint8_t>(xh.change_count + 1);
    xh.autoinc = db.autoinc;
    xh.raw[0x2F] = db.change_count;
    auto x_file = env_.OpenForRead(f.files.x_path);
    InPlaceFile file{env_,
                     f.files.x_path,
                     f.files.y_path,
                     *x_file,
                     f.x_header,
                     layout.key_size,
                     index->order.get(),
                     index->y_header.file_type,
                     [](const TableHeader& x, const TableHeader& old_tree) {
                       TableHeader y = old_tree;
                       y.index_sync = x.change_count;
                       return y;
                     }};
    InPlaceResult r = InPlaceResult::kNotInPlace;
    try {
      if (insert) {
        r = PlanInsertInPlace(file, xh, entry, change);
      } else {
        const std::vector<std::uint8_t> key(entry.begin(), entry.begin() + layout.key_size);
        r = PlanDeleteInPlace(
            file, xh, key, [](const std::uint8_t*) { return true; }, change);
      }
    } catch (const Error& e) {
      // An index whose order or blocks we cannot follow is rebuilt from the table.
      if (e.kind() != Error::Kind::kCorrupt) throw;
      return InPlaceResult::kNotInPlace;
    }
    if (r != InPlaceResult::kPlanned) return InPlaceResult::kNotInPlace;
  }
  return InPlaceResult::kPlanned;
}

}  // namespace pdx
