#pragma once

#include <functional>
#include <string>

namespace pdx {

// Something the engine did on its own that its user should hear of, though nothing failed: a
// torn journal discarded, say. The handler gets one line naming the file; by default it goes to
// standard error.
using WarningHandler = std::function<void(const std::string&)>;

// Puts `handler` in place (an empty one: standard error again); returns the one before.
WarningHandler SetWarningHandler(WarningHandler handler);
void Warn(const std::string& message);

}  // namespace pdx
