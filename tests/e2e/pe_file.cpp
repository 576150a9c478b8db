#include "tests/e2e/pe_file.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

namespace pe {

namespace {

class Reader {
 public:
  Reader(const std::vector<std::uint8_t>& bytes, std::size_t begin = 0, std::size_t end = SIZE_MAX)
      : bytes_(bytes), begin_(begin), end_(std::min(end, bytes.size())) {}

  void Need(std::size_t offset, std::size_t size) const {
    if (offset < begin_ || offset > end_ || size > end_ - offset) {
      throw std::runtime_error("program file: read past the end at offset " +
                               std::to_string(offset));
    }
  }
  std::uint16_t U16(std::size_t offset) const {
    Need(offset, 2);
    return static_cast<std::uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8);
  }
  std::uint32_t U32(std::size_t offset) const {
    Need(offset, 4);
    return static_cast<std::uint32_t>(U16(offset)) | static_cast<std::uint32_t>(U16(offset + 2))
                                                         << 16;
  }
  std::string CString(std::size_t offset) const {
    std::string text;
    for (;; ++offset) {
      Need(offset, 1);
      if (bytes_[offset] == 0) return text;
      text += static_cast<char>(bytes_[offset]);
    }
  }
  // UTF-16 up to a NUL; `offset` ends past the NUL.
  std::u16string WString(std::size_t& offset) const {
    std::u16string text;
    for (;;) {
      char16_t c = U16(offset);
      offset += 2;
      if (c == 0) return text;
      text += c;
    }
  }
  std::vector<std::uint8_t> Bytes(std::size_t offset, std::size_t size) const {
    Need(offset, size);
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
  }

 private:
  const std::vector<std::uint8_t>& bytes_;
  std::size_t begin_, end_;
};

std::size_t Align4(std::size_t offset) {
  return (offset + 3) & ~std::size_t{3};
}

VersionBlock ParseBlock(const std::vector<std::uint8_t>& data, std::size_t offset,
                        std::size_t& next, int depth) {
  if (depth > 8) throw std::runtime_error("version record: nested too deep");
  Reader outer(data);
  std::size_t length = outer.U16(offset);
  if (length < 6) throw std::runtime_error("version record: block too short");
  outer.Need(offset, length);
  Reader in(data, offset, offset + length);
  std::size_t value_length = in.U16(offset + 2);
  VersionBlock block;
  block.is_text = in.U16(offset + 4) == 1;
  std::size_t at = offset + 6;
  block.key = in.WString(at);
  at = Align4(at);
  std::size_t value_bytes = block.is_text ? value_length * 2 : value_length;
  if (value_bytes > 0) {
    block.value = in.Bytes(at, value_bytes);
    if (block.is_text && block.value.size() >= 2 && block.value[block.value.size() - 1] == 0 &&
        block.value[block.value.size() - 2] == 0) {
      block.value.resize(block.value.size() - 2);
    }
    at = Align4(at + value_bytes);
  }
  while (at + 6 <= offset + length) {
    std::size_t child_next = 0;
    block.children.push_back(ParseBlock(data, at, child_next, depth + 1));
    at = Align4(child_next);
  }
  next = offset + length;
  return block;
}

}  // namespace

std::u16string VersionBlock::Text() const {
  std::u16string text;
  for (std::size_t i = 0; i + 1 < value.size(); i += 2) {
    text += static_cast<char16_t>(value[i] | value[i + 1] << 8);
  }
  return text;
}

const VersionBlock* VersionBlock::Child(std::u16string_view wanted) const {
  for (const VersionBlock& child : children) {
    if (child.key == wanted) return &child;
  }
  return nullptr;
}

VersionBlock ParseVersion(const std::vector<std::uint8_t>& data) {
  std::size_t next = 0;
  return ParseBlock(data, 0, next, 0);
}

File::File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  bytes_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  Reader r(bytes_);
  if (r.U16(0) != 0x5A4D) throw std::runtime_error(path + ": no MZ header");
  std::uint32_t pe = r.U32(0x3C);
  if (r.U32(pe) != 0x00004550) throw std::runtime_error(path + ": no PE signature");
  std::size_t file_header = pe + 4;
  machine_ = r.U16(file_header);
  std::uint16_t section_count = r.U16(file_header + 2);
  std::uint16_t optional_size = r.U16(file_header + 16);
  std::size_t optional = file_header + 20;
  std::uint16_t magic = r.U16(optional);
  if (magic != 0x10B && magic != 0x20B)
    throw std::runtime_error(path + ": unknown optional header");
  is_64bit_ = magic == 0x20B;
  subsystem_ = r.U16(optional + 68);
  std::size_t directories = optional + (is_64bit_ ? 112 : 96);
  std::uint32_t directory_count = r.U32(directories - 4);
  std::size_t sections = optional + optional_size;
  std::uint32_t symbols = r.U32(file_header + 8);
  symbol_count_ = r.U32(file_header + 12);
  // The string table follows the symbols (18 bytes each).
  std::size_t strings = symbols + std::size_t{symbol_count_} * 18;
  for (std::uint16_t i = 0; i < section_count; ++i) {
    std::size_t s = sections + i * 40u;
    std::vector<std::uint8_t> raw = r.Bytes(s, 8);
    std::string name(raw.begin(), std::find(raw.begin(), raw.end(), 0));
    if (name.size() > 1 && name[0] == '/' && symbols != 0) {
      name = r.CString(strings + std::stoul(name.substr(1)));
    }
    sections_.push_back({name, r.U32(s + 12), r.U32(s + 8), r.U32(s + 20), r.U32(s + 16)});
  }
  if (directory_count > 0 && r.U32(directories) != 0) ReadExports(r.U32(directories));
  if (directory_count > 2 && r.U32(directories + 16) != 0) ReadResources(r.U32(directories + 16));
}

std::vector<std::string> File::SectionNames() const {
  std::vector<std::string> names;
  for (const Section& s : sections_) names.push_back(s.name);
  return names;
}

std::uint32_t File::Offset(std::uint32_t rva, std::uint32_t size) const {
  for (const Section& s : sections_) {
    std::uint32_t extent = std::max(s.virtual_size, s.raw_size);
    if (rva >= s.virtual_address && rva - s.virtual_address < extent &&
        size <= s.raw_size - std::min(s.raw_size, rva - s.virtual_address)) {
      return s.raw_offset + (rva - s.virtual_address);
    }
  }
  throw std::runtime_error("program file: address " + std::to_string(rva) + " not in a section");
}

void File::ReadExports(std::uint32_t rva) {
  Reader r(bytes_);
  std::size_t dir = Offset(rva, 40);
  export_module_ = r.CString(Offset(r.U32(dir + 12), 1));
  std::uint32_t base = r.U32(dir + 16);
  std::uint32_t function_count = r.U32(dir + 20);
  std::uint32_t name_count = r.U32(dir + 24);
  if (function_count > 65536 || name_count > function_count) {
    throw std::runtime_error("program file: implausible export counts");
  }
  std::vector<std::string> names(function_count);
  if (name_count > 0) {
    std::size_t name_table = Offset(r.U32(dir + 32), name_count * 4);
    std::size_t ordinal_table = Offset(r.U32(dir + 36), name_count * 2);
    for (std::uint32_t i = 0; i < name_count; ++i) {
      std::uint16_t index = r.U16(ordinal_table + i * 2);
      if (index >= function_count) throw std::runtime_error("program file: bad export ordinal");
      names[index] = r.CString(Offset(r.U32(name_table + i * 4), 1));
    }
  }
  std::size_t functions = Offset(r.U32(dir + 28), function_count * 4);
  for (std::uint32_t i = 0; i < function_count; ++i) {
    if (r.U32(functions + i * 4) != 0) exports_.push_back({names[i], base + i});
  }
}

void File::ReadResources(std::uint32_t rva) {
  Reader r(bytes_);
  std::size_t root = Offset(rva, 16);
  auto id_of = [&](std::uint32_t name_field) -> ResourceId {
    if ((name_field & 0x80000000u) == 0) return static_cast<std::uint16_t>(name_field);
    std::size_t at = root + (name_field & 0x7FFFFFFFu);
    std::uint16_t length = r.U16(at);
    std::u16string text;
    for (std::uint16_t i = 0; i < length; ++i)
      text += static_cast<char16_t>(r.U16(at + 2 + i * 2u));
    return text;
  };
  // The three levels: type, name, language.
  std::function<void(std::size_t, int, ResourceId, ResourceId)> walk =
      [&](std::size_t dir, int level, ResourceId type, ResourceId name) {
        std::size_t count = std::size_t{r.U16(dir + 12)} + r.U16(dir + 14);
        if (count > 4096) throw std::runtime_error("program file: implausible resource directory");
        for (std::size_t i = 0; i < count; ++i) {
          std::size_t entry = dir + 16 + i * 8;
          ResourceId id = id_of(r.U32(entry));
          std::uint32_t target = r.U32(entry + 4);
          bool subdirectory = (target & 0x80000000u) != 0;
          std::size_t at = root + (target & 0x7FFFFFFFu);
          if (level < 2) {
            if (!subdirectory) throw std::runtime_error("program file: resource tree too flat");
            walk(at, level + 1, level == 0 ? id : type, level == 1 ? id : name);
          } else {
            if (subdirectory) throw std::runtime_error("program file: resource tree too deep");
            std::uint32_t size = r.U32(at + 4);
            std::size_t data = Offset(r.U32(at), size);
            resources_.push_back({type, name, std::get<std::uint16_t>(id), r.Bytes(data, size)});
          }
        }
      };
  walk(root, 0, std::uint16_t{0}, std::uint16_t{0});
}

std::vector<const Resource*> File::Find(const ResourceId& type) const {
  std::vector<const Resource*> found;
  for (const Resource& resource : resources_) {
    if (resource.type == type) found.push_back(&resource);
  }
  return found;
}

}  // namespace pe
