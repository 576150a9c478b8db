/*
 * A read wholly inside the window is served from buffer_; a miss either refills the window from
 * its own offset or goes to the file and leaves the window alone, depending on where the last read
 * ended.
 */
#include "pdx/storage/read_ahead_file.h"

#include <algorithm>
#include <cstring>

namespace pdx {

std::span<const std::uint8_t> ReadAheadFile::View(std::uint64_t offset, std::size_t n) {
  const std::uint64_t end = offset + n;
  if (offset >= start_ && end <= start_ + buffer_.size()) {
    last_end_ = end;
    return {buffer_.data() + (offset - start_), n};
  }
  // A read that starts where the last one ended, or runs past the window: read ahead.
  const bool forward = (offset >= last_end_ && offset - last_end_ <= skip_) ||
                       (offset >= start_ && offset < start_ + buffer_.size());
  last_end_ = end;
  if (!forward || n >= window_) {
    aside_.resize(n);
    return {aside_.data(), file_.Read(offset, n, aside_.data())};
  }
  buffer_.resize(window_);
  const std::size_t got = file_.Read(offset, window_, buffer_.data());
  // Near the end of the file the window shrinks to what was read, so the range tests never count
  // leftover bytes as file data.
  buffer_.resize(got);
  start_ = offset;
  return {buffer_.data(), std::min(n, got)};
}

std::size_t ReadAheadFile::Read(std::uint64_t offset, std::size_t n, std::uint8_t* out) {
  const std::uint64_t end = offset + n;
  if (offset >= start_ && end <= start_ + buffer_.size()) {
    std::memcpy(out, buffer_.data() + (offset - start_), n);
    last_end_ = end;
    return n;
  }
  const bool forward = (offset >= last_end_ && offset - last_end_ <= skip_) ||
                       (offset >= start_ && offset < start_ + buffer_.size());
  // Straight to the file: no copy through a buffer.
  if (!forward || n >= window_) {
    last_end_ = end;
    return file_.Read(offset, n, out);
  }
  // last_end_ must still hold the previous end here, as View repeats the forward test; set sooner,
  // it would lie past offset.
  const std::span<const std::uint8_t> got = View(offset, n);
  std::memcpy(out, got.data(), got.size());
  return got.size();
}

}  // namespace pdx
