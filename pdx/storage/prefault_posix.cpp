#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "pdx/storage/prefault.h"

namespace pdx {

void PrefaultForWriting(void* data, std::size_t size) {
#if defined(__linux__)
  // Linux 5.14 on; older kernels refuse it (EINVAL), and the pages fault as before.
  constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, which older headers lack
  static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
  const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, kPopulateWrite);
#else
  (void)data;
  (void)size;
#endif
}

}  // namespace pdx
