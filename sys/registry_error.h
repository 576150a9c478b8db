#pragma once

#include <stdexcept>
#include <string>

namespace sys {

// A registry value that exists but cannot be given as text, or a registry that cannot be read.
class ERegistryException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace sys
