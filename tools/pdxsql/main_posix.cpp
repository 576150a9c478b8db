// Arguments arrive as UTF-8.
#include <unistd.h>

#include <iostream>

#include "sys/text.h"
#include "tools/pdxsql/pdxsql.h"

int main(int argc, char** argv) {
  std::vector<std::u16string> args;
  for (int i = 1; i < argc; ++i) args.push_back(sys::ToUtf16(argv[i]));
  return RunPdxsql(args, std::cin, std::cout, std::cerr, isatty(STDIN_FILENO) != 0);
}
