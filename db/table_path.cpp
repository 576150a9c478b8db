#include "db/table_path.h"

#include "db/error.h"
#include "db/table_name.h"
#include "pdx/storage/env.h"
#include "pdx/table.h"
#include "sys/text.h"

namespace db {

std::string TablePath(std::u16string_view directory, std::u16string_view name) {
  if (auto problem = TableNameProblem(name)) throw Error(*problem);
  const std::string dir = sys::ToUtf8(directory);
  const std::string file = sys::ToUtf8(name);
  std::string found = pdx::FindFile(pdx::Env::Default(), dir, file);
  if (!found.empty()) return found;
  if (dir.empty()) return file;
  const char last = dir.back();
  return last == '/' || last == '\\' ? dir + file : dir + "/" + file;
}

}  // namespace db
