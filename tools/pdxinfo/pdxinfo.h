#pragma once

#include <string>
#include <vector>

// pdxinfo with its arguments (UTF-8, without the program name); returns the exit status.
int RunPdxinfo(const std::vector<std::string>& args);
