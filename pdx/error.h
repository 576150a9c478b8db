#pragma once

#include <stdexcept>
#include <string>

namespace pdx {

// Every failure of the engine: what went wrong and where (file, block, field).
class Error : public std::runtime_error {
 public:
  enum class Kind {
    kIo,            // the operating system refused a file operation
    kNotFound,      // table or companion file missing
    kCorrupt,       // a file is not what its header claims
    kUnsupported,   // valid Paradox, but beyond what the engine does
    kEncrypted,     // password-protected table
    kInUse,         // another program holds the table
    kReadOnly,      // the table's files or directory may not be written
    kKeyViolation,  // a key that exists already
    kInvalidArgument,
  };
  Error(Kind kind, std::string message) : std::runtime_error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

}  // namespace pdx
