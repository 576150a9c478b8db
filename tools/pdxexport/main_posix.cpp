// Arguments arrive as UTF-8.
#include <unistd.h>

#include "tools/pdxexport/pdxexport.h"

// Skips argv[0]; isatty on standard error decides whether progress may be shown.
int main(int argc, char** argv) {
  return RunPdxexport(std::vector<std::string>(argv + 1, argv + argc), stdout, stderr,
                      isatty(STDERR_FILENO) != 0);
}
