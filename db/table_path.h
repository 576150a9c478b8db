#pragma once

#include <string>
#include <string_view>

namespace db {

// The UTF-8 path of table `name` in `directory`: the file found there without regard to letter
// case, or the path it would have when there is none. Throws db::Error for a name that
// TableNameProblem refuses.
std::string TablePath(std::u16string_view directory, std::u16string_view name);

}  // namespace db
