// Placeholder until the table component lands.
#include "db/table.h"

#include "db/error.h"
#include "pdx/table.h"

namespace db {

void TIndexDefs::Update() { throw Error("index definitions are not available yet"); }
int TIndexDefs::IndexOf(std::u16string_view) const { return -1; }

TTable::TTable() = default;
TTable::~TTable() = default;
void TTable::Open() { throw Error("tables are not available yet"); }
bool TTable::Active() const { return table_ != nullptr; }
void TTable::Close() { table_.reset(); }
void TTable::DeleteIndex(std::u16string_view) { throw Error("not available yet"); }
void TTable::AddIndex(std::u16string_view, std::u16string_view, const TIndexOptions&,
                      std::u16string_view) {
  throw Error("not available yet");
}
std::string TTable::Path() const { return {}; }

}  // namespace db
