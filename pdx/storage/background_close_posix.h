#pragma once

namespace pdx {

// Closes a descriptor on a thread of its own. The last close of a file whose name is gone frees
// its storage, which some file systems do while the caller waits (ext4 mounted with `discard`
// tells the device of every freed extent): dropping a replaced table of 100 MB then costs tens of
// milliseconds. Locks held through `fd` must be let go before: they would outlive the call.
// Errors of the close are not reported; hand over only descriptors nothing was written through.
void CloseInBackground(int fd);

// Opens `path` for reading, if it can, so that a rename over it or its removal leaves the
// freeing of its storage to CloseInBackground: -1 when it cannot be opened (then nothing is
// held and the caller goes on as without).
int HoldForBackgroundClose(const char* path);

}  // namespace pdx
