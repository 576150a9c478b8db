// Arguments arrive as UTF-16 (wmain); output is UTF-8.
#include <io.h>

#include <cstdio>
#include <iostream>

#include "tools/pdxsql/pdxsql.h"

int wmain(int argc, wchar_t** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) {
    std::u16string arg;
    for (const wchar_t* c = argv[i]; *c != 0; ++c) arg += static_cast<char16_t>(*c);
    args.push_back(std::move(arg));
  }
  return RunPdxsql(args, std::cin, std::cout, std::cerr, _isatty(_fileno(stdin)) != 0);
}
