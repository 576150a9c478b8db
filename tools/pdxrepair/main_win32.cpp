// Arguments arrive as UTF-16 (wmain); the engine takes UTF-8.
#include "tools/pdxrepair/pdxrepair.h"
#include "tools/utf8_args_win32.h"

int wmain(int argc, wchar_t** argv) {
  auto args = Utf8Args(argc, argv);
  return RunPdxrepair(std::vector<std::string>(args.begin() + 1, args.end()));
}
