// Read-only view of a 32-bit ARM ELF file (executable or relocatable object):
// sections, segments, symbols, and the bytes of loadable sections by address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vbsim {

struct ElfSection {
  std::string name;
  std::uint32_t addr = 0;
  std::uint32_t size = 0;
  std::uint32_t type = 0;          // SHT_*
  std::uint32_t flags = 0;         // SHF_*
  std::vector<std::uint8_t> data;  // empty for SHT_NOBITS
};

struct ElfSegment {
  std::uint32_t type = 0;  // PT_*
  std::uint32_t vaddr = 0;
  std::uint32_t paddr = 0;
  std::uint32_t filesz = 0;
  std::uint32_t memsz = 0;
  std::uint32_t flags = 0;         // PF_*
  std::vector<std::uint8_t> data;  // filesz bytes
};

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  std::uint8_t type = 0;            // STT_*
  std::uint8_t bind = 0;            // STB_*
  std::uint16_t section_index = 0;  // SHN_UNDEF, SHN_ABS, ... or a section
  std::string section_name;         // empty when not in a real section
  bool defined = false;             // not SHN_UNDEF
};

class ElfFile {
 public:
  // Throws std::runtime_error with a one-line reason (missing file, not an
  // ELF, not 32-bit ARM, malformed).
  static ElfFile load(const std::string& path);

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::uint16_t machine() const { return machine_; }  // EM_ARM
  [[nodiscard]] std::uint16_t type() const { return type_; }        // ET_EXEC / ET_REL
  [[nodiscard]] std::uint32_t entry() const { return entry_; }
  [[nodiscard]] const std::vector<ElfSection>& sections() const { return sections_; }
  [[nodiscard]] const std::vector<ElfSegment>& segments() const { return segments_; }
  [[nodiscard]] const std::vector<ElfSymbol>& symbols() const { return symbols_; }

  [[nodiscard]] const ElfSection* section(std::string_view name) const;
  // First defined symbol of that name, preferring global over local.
  [[nodiscard]] std::optional<ElfSymbol> symbol(std::string_view name) const;
  // Symbol whose [value, value+size) holds addr (Thumb bit ignored); for
  // naming code addresses in reports.
  [[nodiscard]] const ElfSymbol* symbol_at(std::uint32_t addr) const;

  // n bytes at addr from the sections that occupy memory (SHF_ALLOC);
  // NOBITS sections read as zero. Throws if any byte is outside them.
  [[nodiscard]] std::vector<std::uint8_t> read(std::uint32_t addr, std::size_t n) const;

 private:
  std::string path_;
  std::uint16_t machine_ = 0;
  std::uint16_t type_ = 0;
  std::uint32_t entry_ = 0;
  std::vector<ElfSection> sections_;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSymbol> symbols_;
};

}  // namespace vbsim
