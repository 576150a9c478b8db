#include "app/program.h"

int main() {
  return RunProgram();
}
