/*
 * Loads a 32-bit ARM ELF file through libelf into an ElfFile that keeps its own copies of the
 * section bytes, segment bytes and symbols. load checks the header, then walks every section, then
 * every program header, then the symbol table. Any unreadable part throws a runtime_error prefixed
 * with the path. The lookups afterwards use only these copies: a section by name, a symbol by name
 * or by address, and read, which gathers bytes from the allocated sections.
 */
#include "vbsim/elf.hpp"

#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vbsim {
namespace {

// Every load or read error goes through here, so each message starts with the file's path.
[[noreturn]] void fail(const std::string& path, const std::string& why) { throw std::runtime_error(path + ": " + why); }

// Closes the descriptor and the libelf handle on every exit path.
struct Handle {
  int fd = -1;
  Elf* elf = nullptr;
  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (elf != nullptr) elf_end(elf);
    if (fd >= 0) close(fd);
  }
};

// A null descriptor or buffer gives an empty vector; d_size alone bounds the copy.
std::vector<std::uint8_t> bytes_of(Elf_Data* d) {
  if (d == nullptr || d->d_buf == nullptr) return {};
  const auto* p = static_cast<const std::uint8_t*>(d->d_buf);
  return {p, p + d->d_size};
}

}  // namespace

ElfFile ElfFile::load(const std::string& path) {
  // libelf refuses other calls until a version is set; EV_NONE means it cannot work with this one.
  if (elf_version(EV_CURRENT) == EV_NONE) fail(path, "libelf is unusable");
  Handle h;
  h.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (h.fd < 0) fail(path, std::string("cannot open: ") + std::strerror(errno));
  h.elf = elf_begin(h.fd, ELF_C_READ, nullptr);
  if (h.elf == nullptr || elf_kind(h.elf) != ELF_K_ELF) fail(path, "not an ELF file");
  // The whole file in memory before any section data is asked for: section
  // data then points into this one copy. Read the other way round, libelf
  // drops the sections it had already read on their own without freeing them.
  std::size_t file_size = 0;
  const char* raw = elf_rawfile(h.elf, &file_size);
  if (raw == nullptr) fail(path, "cannot read the file");
  if (gelf_getclass(h.elf) != ELFCLASS32) fail(path, "not a 32-bit ELF file");
  GElf_Ehdr eh;
  if (gelf_getehdr(h.elf, &eh) == nullptr) fail(path, "unreadable ELF header");
  if (eh.e_machine != EM_ARM) fail(path, "not an ARM ELF file (machine " + std::to_string(eh.e_machine) + ")");

  ElfFile f;
  f.path_ = path;
  f.machine_ = eh.e_machine;
  f.type_ = eh.e_type;
  f.entry_ = static_cast<std::uint32_t>(eh.e_entry);

  std::size_t shstrndx = 0;
  if (elf_getshdrstrndx(h.elf, &shstrndx) != 0) fail(path, "no section name table");

  std::size_t nsec = 0;
  if (elf_getshdrnum(h.elf, &nsec) != 0) fail(path, "unreadable section table");
  // The vector is sized by the full count so elf_ndxscn indexes it directly; entry 0, the null
  // section, is never visited and keeps empty fields.
  f.sections_.resize(nsec);
  Elf_Scn* symtab = nullptr;
  GElf_Shdr symtab_hdr{};
  for (Elf_Scn* scn = elf_nextscn(h.elf, nullptr); scn != nullptr; scn = elf_nextscn(h.elf, scn)) {
    GElf_Shdr sh;
    if (gelf_getshdr(scn, &sh) == nullptr) fail(path, "unreadable section header");
    auto& s = f.sections_.at(elf_ndxscn(scn));
    const char* nm = elf_strptr(h.elf, shstrndx, sh.sh_name);
    s.name = nm != nullptr ? nm : "";
    s.addr = static_cast<std::uint32_t>(sh.sh_addr);
    s.size = static_cast<std::uint32_t>(sh.sh_size);
    s.type = sh.sh_type;
    s.flags = static_cast<std::uint32_t>(sh.sh_flags);
    // NOBITS sections such as .bss take no file bytes, so data stays empty while size still counts
    // them.
    if (sh.sh_type != SHT_NOBITS) s.data = bytes_of(elf_getdata(scn, nullptr));
    // With more than one symbol table, the last one met is used.
    if (sh.sh_type == SHT_SYMTAB) {
      symtab = scn;
      symtab_hdr = sh;
    }
  }

  std::size_t nphdr = 0;
  if (elf_getphdrnum(h.elf, &nphdr) != 0) fail(path, std::string("unreadable program headers: ") + elf_errmsg(-1));
  if (nphdr > 0) {
    for (std::size_t i = 0; i < nphdr; ++i) {
      GElf_Phdr ph;
      if (gelf_getphdr(h.elf, static_cast<int>(i), &ph) == nullptr) fail(path, "unreadable program header");
      ElfSegment seg;
      seg.type = ph.p_type;
      seg.vaddr = static_cast<std::uint32_t>(ph.p_vaddr);
      seg.paddr = static_cast<std::uint32_t>(ph.p_paddr);
      seg.filesz = static_cast<std::uint32_t>(ph.p_filesz);
      seg.memsz = static_cast<std::uint32_t>(ph.p_memsz);
      seg.flags = ph.p_flags;
      if (ph.p_filesz > 0) {
        // Two comparisons so offset plus size cannot overflow: with file_size 100, offset 90 and
        // filesz 20, the check fails because 20 exceeds 10.
        if (ph.p_offset > file_size || ph.p_filesz > file_size - ph.p_offset)
          fail(path, "segment lies outside the file");
        const auto* p = reinterpret_cast<const std::uint8_t*>(raw) + ph.p_offset;
        seg.data.assign(p, p + ph.p_filesz);
      }
      f.segments_.push_back(std::move(seg));
    }
  }

  if (symtab != nullptr) {
    Elf_Data* d = elf_getdata(symtab, nullptr);
    // Entry 0 is the null symbol, so the loop starts at 1; a zero entry size yields no symbols
    // rather than dividing by zero.
    const std::size_t n = symtab_hdr.sh_entsize != 0 ? symtab_hdr.sh_size / symtab_hdr.sh_entsize : 0;
    for (std::size_t i = 1; d != nullptr && i < n; ++i) {
      GElf_Sym sym;
      if (gelf_getsym(d, static_cast<int>(i), &sym) == nullptr) continue;
      ElfSymbol s;
      const char* nm = elf_strptr(h.elf, symtab_hdr.sh_link, sym.st_name);
      s.name = nm != nullptr ? nm : "";
      s.value = static_cast<std::uint32_t>(sym.st_value);
      s.size = static_cast<std::uint32_t>(sym.st_size);
      s.type = GELF_ST_TYPE(sym.st_info);
      s.bind = GELF_ST_BIND(sym.st_info);
      s.section_index = sym.st_shndx;
      s.defined = sym.st_shndx != SHN_UNDEF;
      // Reserved indices such as SHN_ABS, and indices past the section table, leave section_name
      // empty.
      if (sym.st_shndx != SHN_UNDEF && sym.st_shndx < SHN_LORESERVE && sym.st_shndx < f.sections_.size())
        s.section_name = f.sections_[sym.st_shndx].name;
      // Section symbols carry no name of their own; give them the section's.
      if (s.name.empty() && s.type == STT_SECTION) s.name = s.section_name;
      f.symbols_.push_back(std::move(s));
    }
  }
  return f;
}

const ElfSection* ElfFile::section(std::string_view name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<ElfSymbol> ElfFile::symbol(std::string_view name) const {
  const ElfSymbol* best = nullptr;
  for (const auto& s : symbols_) {
    if (s.name != name || !s.defined) continue;
    // A later match replaces only a local best with a non-local one, so the first non-local
    // definition wins, else the first local.
    if (best == nullptr || (best->bind == STB_LOCAL && s.bind != STB_LOCAL)) best = &s;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

const ElfSymbol* ElfFile::symbol_at(std::uint32_t addr) const {
  const ElfSymbol* best = nullptr;
  for (const auto& s : symbols_) {
    if (!s.defined || (s.type != STT_FUNC && s.type != STT_OBJECT)) continue;
    // Bit 0 of a Thumb function's value marks the instruction set, not the address: 0x08000101
    // starts at 0x08000100.
    const std::uint32_t start = s.type == STT_FUNC ? (s.value & ~1u) : s.value;
    // A zero-size symbol covers just its first byte.
    const std::uint32_t size = s.size != 0 ? s.size : 1;
    if (addr >= start && addr - start < size) {
      // A local best is replaced by any later match, a non-local one never, so the result is the
      // first non-local match if there is one, else the last local match.
      if (best == nullptr || best->bind == STB_LOCAL) best = &s;
    }
  }
  return best;
}

std::vector<std::uint8_t> ElfFile::read(std::uint32_t addr, std::size_t n) const {
  std::vector<std::uint8_t> out(n);
  std::size_t done = 0;
  // Each turn copies as much as the first allocated section holding the current address contains,
  // so a read may span adjacent sections but fails on a gap.
  while (done < n) {
    const std::uint64_t a = static_cast<std::uint64_t>(addr) + done;
    const ElfSection* hit = nullptr;
    for (const auto& s : sections_) {
      if ((s.flags & SHF_ALLOC) == 0 || s.size == 0) continue;
      if (a >= s.addr && a < static_cast<std::uint64_t>(s.addr) + s.size) {
        hit = &s;
        break;
      }
    }
    if (hit == nullptr) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "address 0x%08llx is in no loaded section", static_cast<unsigned long long>(a));
      fail(path_, buf);
    }
    const std::size_t off = static_cast<std::size_t>(a - hit->addr);
    // hit->size - off is at least 1 because the address lies inside the section, so every turn
    // makes progress.
    const std::size_t take = std::min<std::size_t>(n - done, hit->size - off);
    // NOBITS ranges, or data shorter than size, are left as the zeros the vector started with.
    if (hit->type != SHT_NOBITS && off + take <= hit->data.size())
      std::memcpy(out.data() + done, hit->data.data() + off, take);
    done += take;
  }
  return out;
}

}  // namespace vbsim
