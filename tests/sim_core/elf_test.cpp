// The ELF reader on real images and objects from the cross build, and on
// files it must refuse with a clear reason.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core_fixture.hpp"
#include "vbsim/elf.hpp"

namespace coretest {
namespace {

namespace fs = std::filesystem;
using vbsim::ElfFile;

// ELF values the assertions compare against: e_type for relocatable and executable files,
// e_machine for ARM, and the symbol type and binding codes.
constexpr std::uint16_t kEtRel = 1, kEtExec = 2, kEmArm = 40;
constexpr std::uint8_t kSttFunc = 2, kSttObject = 1, kStbGlobal = 1;

// The whole file as bytes; a path that cannot be opened gives an empty vector, which the size
// assertion in the refusal test catches.
std::vector<char> slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string write_temp(const std::string& name, const std::vector<char>& bytes) {
  // The process id in the name keeps concurrent test runs from overwriting each other's files in
  // the shared temporary directory.
  const fs::path p = fs::temp_directory_path() / ("vbsim_elf_" + std::to_string(::getpid()) + "_" + name);
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return p.string();
}

TEST(ElfFile, RefusesWhatIsNotAn32BitArmElf) {
  std::vector<char> arm = slurp(image("core_call"));
  ASSERT_GT(arm.size(), 64u);
  std::vector<char> x86 = arm;
  // e_machine is the little-endian 16-bit field at offset 18, so bytes 3 and 0 give 3.
  x86[18] = 3;  // e_machine = EM_386
  x86[19] = 0;
  std::vector<char> wide = arm;
  // EI_CLASS is byte 4 of e_ident: 1 for 32-bit, 2 for 64-bit. Each altered copy differs from the
  // real image in one field, so each case reaches a single check.
  wide[4] = 2;  // EI_CLASS = ELFCLASS64
  const struct Case {
    std::string what;
    std::string path;
    std::string reason;
  } cases[] = {
      {"missing", "/nonexistent/dir/image.elf", "cannot open"},
      {"text", write_temp("text", std::vector<char>(200, 'x')), "not an ELF file"},
      {"64-bit", write_temp("wide", wide), "not a 32-bit ELF file"},
      {"x86", write_temp("x86", x86), "not an ARM ELF file"},
  };
  // Every refusal must throw runtime_error with a one-line message naming both the path and the
  // reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      (void)ElfFile::load(c.path);
      ADD_FAILURE() << "loaded";
    } catch (const std::runtime_error& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(c.path), std::string::npos) << msg;
      EXPECT_NE(msg.find(c.reason), std::string::npos) << msg;
      EXPECT_EQ(msg.find('\n'), std::string::npos) << "one line: " << msg;
    }
    // The missing case never created a file, so there is nothing to remove.
    if (c.what != "missing") fs::remove(c.path);
  }
}

TEST(ElfFile, ExecutableImage) {
  const ElfFile f = ElfFile::load(image("core_call"));
  EXPECT_EQ(f.type(), kEtExec);
  EXPECT_EQ(f.machine(), kEmArm);

  // Vector table at the flash base: initial SP at the top of RAM, reset
  // vector pointing at Reset_Handler with the Thumb bit.
  const auto reset = f.symbol("Reset_Handler");
  ASSERT_TRUE(reset.has_value());
  EXPECT_EQ(reset->type, kSttFunc);
  EXPECT_TRUE(reset->defined);
  // Word 0 at the flash base is the initial SP and word 1 the reset vector; equality with the
  // symbol value shows that Thumb function symbols keep bit 0 set.
  const auto words = f.read(0x08000000, 8);
  std::uint32_t sp = 0, pc = 0;
  std::memcpy(&sp, words.data(), 4);
  std::memcpy(&pc, words.data() + 4, 4);
  EXPECT_EQ(sp, 0x20010000u);
  EXPECT_EQ(pc, reset->value);
  EXPECT_EQ(pc & 1u, 1u);

  const auto count = f.symbol("g_count");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(count->type, kSttObject);
  EXPECT_EQ(count->bind, kStbGlobal);
  EXPECT_EQ(count->size, 4u);
  EXPECT_EQ(count->section_name, ".bss");
  EXPECT_FALSE(f.symbol("no_such_symbol").has_value());

  // The loadable segment holding the vector table, and .bss taking no file space.
  bool flash_segment = false;
  // Type 1 is PT_LOAD; the segment must also hold all of its file bytes, so data size equals
  // filesz.
  for (const auto& s : f.segments())
    if (s.type == 1 && s.paddr == 0x08000000 && s.filesz >= 76 * 4 && s.data.size() == s.filesz) flash_segment = true;
  EXPECT_TRUE(flash_segment);
  const auto* bss = f.section(".bss");
  ASSERT_NE(bss, nullptr);
  EXPECT_TRUE(bss->data.empty());
  EXPECT_EQ(f.read(bss->addr, 4), std::vector<std::uint8_t>(4, 0)) << "NOBITS reads as zero";

  // Function bytes come from .text; an address in no section is refused.
  const auto mix = f.symbol("call_mix");
  ASSERT_TRUE(mix.has_value());
  // Clearing the Thumb bit and adding 2 gives an address inside call_mix, which symbol_at must map
  // back to the function.
  EXPECT_EQ(f.symbol_at((mix->value & ~1u) + 2)->name, "call_mix");
  EXPECT_THROW((void)f.read(0x30000000, 4), std::runtime_error);
  // A read starting inside .bss but running 2 bytes past its end is refused, so a read must fit
  // wholly within one section.
  EXPECT_THROW((void)f.read(bss->addr + bss->size - 2, 4), std::runtime_error);
}

TEST(ElfFile, RelocatableObjects) {
  // Objects are looked for in the images' CMake build tree; if they are absent the test is skipped
  // rather than failed.
  const std::string dir = std::string(VB_IMAGES_DIR) + "/CMakeFiles/core_call.dir/";
  if (!fs::exists(dir + "core_call.cpp.obj")) GTEST_SKIP() << "no objects in " << dir;

  const ElfFile app = ElfFile::load(dir + "core_call.cpp.obj");
  EXPECT_EQ(app.type(), kEtRel);
  EXPECT_EQ(app.machine(), kEmArm);
  EXPECT_TRUE(app.segments().empty());
  const auto mix = app.symbol("call_mix");
  ASSERT_TRUE(mix.has_value());
  EXPECT_EQ(mix->type, kSttFunc);
  EXPECT_EQ(mix->bind, kStbGlobal);
  EXPECT_EQ(mix->section_name, ".text.api");
  const auto* text = app.section(".text.api");
  ASSERT_NE(text, nullptr);
  // Unlike .bss, this section holds its bytes in the file, so its data is exactly size bytes long.
  EXPECT_EQ(text->data.size(), text->size);

  // The start-up refers to main without defining it.
  const ElfFile startup = ElfFile::load(dir + "common/startup.cpp.obj");
  EXPECT_TRUE(startup.symbol("Reset_Handler").has_value());
  EXPECT_FALSE(startup.symbol("main").has_value()) << "by name, only defined symbols are found";
  bool main_undefined = false;
  // symbols() lists undefined entries too: main appears with defined false and section index 0,
  // and the last entry named main decides the result.
  for (const auto& s : startup.symbols())
    if (s.name == "main") main_undefined = !s.defined && s.section_index == 0;
  EXPECT_TRUE(main_undefined);
}

}  // namespace
}  // namespace coretest
