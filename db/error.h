#pragma once

#include <stdexcept>
#include <string>

namespace db {

// An error of the data-access layer (SQL, components, session). Engine errors (pdx::Error)
// pass through unchanged.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace db
