#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace db {

// Why `name` cannot name a table inside a database directory (empty, a path separator, a drive,
// "..", a control character), or nothing when it can.
std::optional<std::string> TableNameProblem(std::u16string_view name);

}  // namespace db
