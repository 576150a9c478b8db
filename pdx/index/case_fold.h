#pragma once

namespace pdx {

// Case-insensitive indexes store their Alpha values in capitals. For a-z that is A-Z, as every
// engine-written index shows; capitals and characters without case stay as they are. What the
// language drivers make of a lower-case letter beyond ASCII (é, ë, ß, ÿ) no file shows, so an
// index that would hold one is refused rather than guessed.
bool IsLowerCaseBeyondAscii(char16_t c);

}  // namespace pdx
