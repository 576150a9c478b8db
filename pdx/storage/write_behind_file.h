#pragma once

#include <memory>

#include "pdx/storage/env.h"

namespace pdx {

// A WritableFile whose appends a thread of its own hands to `file`, so that the system's copy of
// the data and its start on the disk overlap the work that produces the next bytes. Appends are
// copied into a few buffers of a fixed size: memory stays bounded however large the file.
//
// What the thread could not write comes back from the next Append, StartWriteback, Sync or Close
// of this file, as the error `file` gave. A file left without Close or Sync is written out by the
// destructor all the same, but an error then has no caller to go to: callers that need the
// bytes call Close or Sync, as every temporary file of a switch does before it is decided.
std::unique_ptr<WritableFile> WriteBehind(std::unique_ptr<WritableFile> file);

}  // namespace pdx
