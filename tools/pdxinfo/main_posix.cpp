// Arguments arrive as UTF-8.
#include "tools/pdxinfo/pdxinfo.h"

int main(int argc, char** argv) {
  return RunPdxinfo(std::vector<std::string>(argv + 1, argv + argc));
}
