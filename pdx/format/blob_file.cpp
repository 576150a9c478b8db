/*
 * Turns the blob descriptors kept in records into bytes from a .MB file, and appends new blobs
 * while handing out such descriptors. A descriptor offset packs two things: its upper 24 bits are
 * the byte position of a block, its low byte a slot in a small-blob block or 0xFF for a large-blob
 * block. The writer collects small values in one pending block and writes large ones straight
 * away, so offsets stay right only while blocks reach the output in the order they were promised.
 * Finish has to follow the last Add, or the pending block is never written.
 */
#include "pdx/format/blob_file.h"

#include <algorithm>

#include "pdx/error.h"
#include "pdx/format/byte_order.h"
#include "pdx/warning.h"

namespace pdx {
namespace {

constexpr std::size_t kUnit = 4096;
constexpr int kSmallSlots = 64;
// The slots end at 12 + 64 * 5 = 332; the next multiple of 16 is 336, which is unit 21.
constexpr int kFirstSmallUnit = 21;  // after the 12-byte header and 64 five-byte slots
constexpr std::size_t kSmallLimit = 2048;

}  // namespace

std::vector<std::uint8_t> BlobReader::Read(const BlobRef& ref, const std::string& where) {
  if (ref.length == 0) return {};
  if (ref.InLeader()) return {ref.leader, ref.leader + ref.length};
  if (!file_)
    throw Error(Error::Kind::kNotFound,
                where + ": the blob lives in the .MB file, which is missing");
  auto bad = [&](const std::string& what) {
    return Error(Error::Kind::kCorrupt, path_ + ": " + what + " (" + where + ")");
  };
  // Checked before the output buffer is allocated, so a damaged length cannot ask for more memory
  // than the file has bytes.
  if (ref.length > size_)
    throw bad("blob length " + std::to_string(ref.length) + " exceeds the file");
  std::uint64_t block = ref.offset & 0xFFFFFF00u;
  int slot = static_cast<int>(ref.offset & 0xFF);
  // Block 0 is the file's own header, so no blob can start there.
  if (block == 0 || block + 12 > size_)
    throw bad("blob offset " + std::to_string(ref.offset) + " outside the file");
  std::uint8_t head[12];
  if (file_->Read(block, 12, head) != 12) throw bad("truncated blob block");
  std::uint64_t data_at = 0;
  if (slot == 0xFF) {
    if (head[0] != 2)
      throw bad("blob block at " + std::to_string(block) + " is not a large-blob block");
    data_at = block + 9;
  } else {
    if (head[0] != 3)
      throw bad("blob block at " + std::to_string(block) + " is not a small-blob block");
    if (slot >= kSmallSlots) throw bad("blob slot " + std::to_string(slot) + " out of range");
    std::uint8_t e[5];
    if (file_->Read(block + 12 + 5 * static_cast<std::uint64_t>(slot), 5, e) != 5)
      throw bad("truncated blob slot");
    // The slot gives its size in 16-byte units: 2 units can hold a blob of 17 to 32 bytes, but not
    // one of 33.
    if (static_cast<std::uint64_t>(e[1]) * 16 < ref.length)
      throw bad("blob slot smaller than the blob");
    data_at = block + static_cast<std::uint64_t>(e[0]) * 16;
  }
  if (data_at + ref.length > size_) throw bad("blob data beyond the end of the file");
  std::vector<std::uint8_t> out(ref.length);
  if (file_->Read(data_at, ref.length, out.data()) != ref.length) throw bad("truncated blob data");
  return out;
}

void BlobReader::Unavailable(int field, const std::string& where, const std::string& reason) {
  // insert reports false for a field already in the set, which keeps a damaged column from warning
  // once per record.
  if (!warned_.insert(field).second) return;
  Warn(where + ": blob values that cannot be read are shown as NULL (" + reason +
       "); the table is refused for changes until it is repaired");
}

std::vector<std::uint8_t> NewBlobFileHeader() {
  // Bytes the original engine writes at the start of every .MB header block we have seen.
  static const std::uint8_t kStart[] = {0x00, 0x01, 0x00, 0x01, 0x00, 0x82, 0x73,
                                        0x02, 0x00, 0x29, 0x00, 0x00, 0x10, 0x00,
                                        0x10, 0x00, 0x10, 0x40, 0x00, 0x00, 0x08};
  std::vector<std::uint8_t> h(kUnit, 0);
  std::copy(std::begin(kStart), std::end(kStart), h.begin());
  h[0x29] = 0xA1;
  h[0x2A] = 0x02;
  h[0x38] = 0x02;
  h[0x39] = 0x10;
  return h;
}

BlobWriter::BlobWriter(WritableFile& out, std::uint64_t existing_size)
    : out_(out), end_(existing_size) {
  if (end_ == 0) {
    auto h = NewBlobFileHeader();
    out_.Append(h.data(), h.size());
    end_ = h.size();
  } else if (end_ % kUnit != 0) {
    // Blocks must start on a 4096-byte boundary, because Add uses the low byte of the position for
    // the slot. A file of 10000 bytes gets 2288 bytes of padding and goes on at 12288.
    std::vector<std::uint8_t> pad(kUnit - end_ % kUnit, 0);
    out_.Append(pad.data(), pad.size());
    end_ += pad.size();
  }
}

std::uint32_t BlobWriter::Add(const std::vector<std::uint8_t>& data) {
  if (end_ + data.size() + 2 * kUnit > 0xFFFFFF00u)
    throw Error(Error::Kind::kUnsupported, "the .MB file would exceed 4 GB");
  if (data.size() <= kSmallLimit) {
    int units = static_cast<int>((data.size() + 15) / 16);
    // Starts a new block when the slots or the 256 units run out. Two blobs of 2048 bytes take 128
    // units each: the first ends at unit 149, the second would end at 277, so it goes into the
    // next block.
    if (!small_.empty() && (small_slots_ == kSmallSlots || small_next_unit_ + units > 256 ||
                            static_cast<std::size_t>(small_next_unit_ + units) * 16 > kUnit))
      FlushSmall();
    if (small_.empty()) {
      small_.assign(kUnit, 0);
      small_[0] = 3;
      PutLe16(small_.data() + 1, 1);
      small_slots_ = 0;
      small_next_unit_ = kFirstSmallUnit;
    }
    int slot = small_slots_++;
    std::uint8_t* e = small_.data() + 12 + 5 * slot;
    e[0] = static_cast<std::uint8_t>(small_next_unit_);
    e[1] = static_cast<std::uint8_t>(units);
    PutLe16(e + 2, 1);
    // Bytes used in the last unit, from 1 to 16: a 20-byte blob takes 2 units and stores 4, a
    // 16-byte blob stores 16.
    e[4] = static_cast<std::uint8_t>((data.size() - 1) % 16 + 1);
    std::copy(data.begin(), data.end(), small_.begin() + small_next_unit_ * 16);
    small_next_unit_ += units;
    // end_ is where the pending block will land once flushed, so the offset is valid before the
    // block is written, provided nothing else is appended first.
    return static_cast<std::uint32_t>(end_) | static_cast<std::uint32_t>(slot);
  }
  // The pending small block was promised the position end_, so it must go out before the large
  // block takes that place.
  FlushSmall();
  // Rounds up with the 9-byte header included: 4087 bytes fill one block exactly, 4088 need two.
  std::size_t blocks = (data.size() + 9 + kUnit - 1) / kUnit;
  if (blocks > 0xFFFF)
    throw Error(Error::Kind::kUnsupported,
                "a blob of " + std::to_string(data.size()) + " bytes is too large");
  std::vector<std::uint8_t> b(blocks * kUnit, 0);
  b[0] = 2;
  PutLe16(b.data() + 1, static_cast<std::uint32_t>(blocks));
  PutLe32(b.data() + 3, static_cast<std::uint32_t>(data.size()));
  PutLe16(b.data() + 7, 1);
  std::copy(data.begin(), data.end(), b.begin() + 9);
  auto at = static_cast<std::uint32_t>(end_);
  out_.Append(b.data(), b.size());
  end_ += b.size();
  return at | 0xFFu;
}

void BlobWriter::FlushSmall() {
  if (small_.empty()) return;
  out_.Append(small_.data(), small_.size());
  end_ += small_.size();
  small_.clear();
}

void BlobWriter::Finish() {
  FlushSmall();
}

}  // namespace pdx
