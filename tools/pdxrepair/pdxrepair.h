#pragma once

#include <string>
#include <vector>

// The pdxrepair program on its arguments (UTF-8, the program's name left out); returns its exit
// status.
int RunPdxrepair(const std::vector<std::string>& args);
