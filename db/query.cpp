// Placeholder until local SQL lands.
#include "db/query.h"

#include "db/error.h"

namespace db {

class ResultSet {};

TQuery::TQuery() = default;
TQuery::~TQuery() = default;
void TQuery::Open() { throw Error("local SQL is not available yet"); }
void TQuery::ExecSQL() { throw Error("local SQL is not available yet"); }
bool TQuery::Active() const { return result_ != nullptr; }
void TQuery::Close() { result_.reset(); }
TField* TQuery::FindField(std::u16string_view) { return nullptr; }
int TQuery::RecordCount() const { return 0; }

}  // namespace db
