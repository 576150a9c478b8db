// Arguments arrive as UTF-16 (wmain); the export goes out as bytes, its line ends untouched.
#include <fcntl.h>
#include <io.h>

#include "tools/pdxexport/pdxexport.h"
#include "tools/utf8_args_win32.h"

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);
  auto args = Utf8Args(argc, argv);
  return RunPdxexport(std::vector<std::string>(args.begin() + 1, args.end()), stdout, stderr,
                      _isatty(_fileno(stderr)) != 0);
}
