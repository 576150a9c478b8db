#include "pdx/journal/write_order.h"

#include <algorithm>
#include <tuple>

#include "pdx/journal/pending_switch.h"

namespace pdx {
namespace {

int FileRank(const std::string& name) {
  const std::string l = Lower(name);
  const auto dot = l.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : l.substr(dot + 1);
  if (ext == "mb") return 0;
  if (ext == "db") return 1;
  if (ext == "px") return 2;
  return 3;
}

}  // namespace

void SortWrites(std::vector<StagedWrite>& writes) {
  std::stable_sort(writes.begin(), writes.end(), [](const StagedWrite& a, const StagedWrite& b) {
    return std::make_tuple(FileRank(a.file), a.file, a.step, a.offset) <
           std::make_tuple(FileRank(b.file), b.file, b.step, b.offset);
  });
}

}  // namespace pdx
