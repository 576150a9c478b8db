#pragma once

// Reads what a Windows program file says about itself, from any platform: machine, subsystem,
// exports and resources. Every offset is checked; a damaged file gives std::runtime_error.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace pe {

struct Export {
  std::string name;  // empty when exported by ordinal only
  std::uint32_t ordinal;
};

// A resource type or name: a number or a text.
using ResourceId = std::variant<std::uint16_t, std::u16string>;

struct Resource {
  ResourceId type;
  ResourceId name;
  std::uint16_t language;
  std::vector<std::uint8_t> data;
};

// One block of a version record: key, value and child blocks.
struct VersionBlock {
  std::u16string key;
  bool is_text = false;
  std::vector<std::uint8_t> value;  // raw bytes; for a text value UTF-16 without the NUL
  std::vector<VersionBlock> children;
  std::u16string Text() const;
  const VersionBlock* Child(std::u16string_view key) const;
};

class File {
 public:
  explicit File(const std::string& path);

  std::uint16_t Machine() const { return machine_; }
  bool Is64Bit() const { return is_64bit_; }
  std::uint16_t Subsystem() const { return subsystem_; }
  std::size_t Size() const { return bytes_.size(); }
  // Section names, long ones (such as ".debug_info") resolved through the symbol table's strings.
  std::vector<std::string> SectionNames() const;
  std::uint32_t SymbolCount() const { return symbol_count_; }
  std::string ExportModuleName() const { return export_module_; }
  const std::vector<Export>& Exports() const { return exports_; }
  const std::vector<Resource>& Resources() const { return resources_; }

  std::vector<const Resource*> Find(const ResourceId& type) const;

 private:
  std::uint32_t Offset(std::uint32_t rva, std::uint32_t size) const;
  void ReadExports(std::uint32_t rva);
  void ReadResources(std::uint32_t rva);

  struct Section {
    std::string name;
    std::uint32_t virtual_address, virtual_size, raw_offset, raw_size;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Section> sections_;
  std::uint16_t machine_ = 0;
  bool is_64bit_ = false;
  std::uint16_t subsystem_ = 0;
  std::uint32_t symbol_count_ = 0;
  std::string export_module_;
  std::vector<Export> exports_;
  std::vector<Resource> resources_;
};

// Parses a version record (resource type 16).
VersionBlock ParseVersion(const std::vector<std::uint8_t>& data);

}  // namespace pe
