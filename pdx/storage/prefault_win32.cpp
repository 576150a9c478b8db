#include "pdx/storage/prefault.h"

namespace pdx {

// Pages fault as usual here: the hint was measured where faults are dear, a Linux virtual
// machine, and nowhere else.
void PrefaultForWriting(void* data, std::size_t size) {
  (void)data;
  (void)size;
}

}  // namespace pdx
