// Arguments arrive as UTF-8.
#include "tools/pdxrepair/pdxrepair.h"

int main(int argc, char** argv) {
  return RunPdxrepair(std::vector<std::string>(argv + 1, argv + argc));
}
