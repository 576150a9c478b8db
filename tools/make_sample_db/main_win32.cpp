// Arguments arrive as UTF-16 (wmain); the engine takes UTF-8.
#include "tools/make_sample_db/make_sample_db.h"
#include "tools/utf8_args_win32.h"

int wmain(int argc, wchar_t** argv) {
  auto args = Utf8Args(argc, argv);
  std::vector<char*> ptrs;
  for (auto& a : args) ptrs.push_back(a.data());
  ptrs.push_back(nullptr);
  return MakeSampleDbMain(argc, ptrs.data());
}
