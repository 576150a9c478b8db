#pragma once

#include <cstddef>

namespace pdx {

// Asks the system to back the pages of [data, data + size) with memory now, in one call, rather
// than a fault at a time as each is first written. Where a fault is dear (a virtual machine
// traps each one), the large buffers of a sort fill faster so. Only a hint: the pages partly in
// the range, a system without it and a refusal are left to fault as usual.
void PrefaultForWriting(void* data, std::size_t size);

}  // namespace pdx
