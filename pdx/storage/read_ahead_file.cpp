#include "pdx/storage/read_ahead_file.h"

#include <algorithm>
#include <cstring>

namespace pdx {

std::size_t ReadAheadFile::Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) {
  const std::uint64_t end = offset + n;
  if (offset >= start_ && end <= start_ + buffer_.size()) {
    std::memcpy(out, buffer_.data() + (offset - start_), n);
    last_end_ = end;
    return n;
  }
  // A read that starts where the last one ended, or runs past the window: read ahead.
  const bool forward = (offset >= last_end_ && offset - last_end_ <= skip_) ||
                       (offset >= start_ && offset < start_ + buffer_.size());
  last_end_ = end;
  if (!forward || n >= window_) return file_.Read(offset, n, out);
  buffer_.resize(window_);
  const std::size_t got = file_.Read(offset, window_, buffer_.data());
  buffer_.resize(got);
  start_ = offset;
  const std::size_t give = std::min(n, got);
  std::memcpy(out, buffer_.data(), give);
  return give;
}

}  // namespace pdx
