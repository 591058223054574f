// A register file on its own: an offset the table does not list behaves as
// a reserved address on the bus does (reads 0, keeps no write), whatever
// register sits next to it.
#include <gtest/gtest.h>

#include "core/regs.hpp"

namespace {

using vbsim::dev::Reg;
using vbsim::dev::RegisterFile;

constexpr std::array kRegs = {Reg{.name = "A", .offset = 0x00, .reset = 0x12, .rw = 0xFF},
                              Reg{.name = "B", .offset = 0x08, .reset = 0x34, .w1c = 0xF}};
constexpr vbsim::dev::RegisterTable kTable = vbsim::dev::make_table(kRegs);

TEST(RegisterFile, OffsetsOutsideTheTableReadZeroAndKeepNoWrite) {
  for (const std::uint32_t absent : {0x04u, 0x0Cu, 0x3FCu, 0x400u, 0x1000u}) {
    SCOPED_TRACE(absent);
    RegisterFile f(kTable);
    const RegisterFile& cf = f;
    EXPECT_EQ(cf.at(absent), 0u);
    f.at(absent) = 0xDEADBEEF;
    f.at(absent) |= 0x55;
    EXPECT_EQ(cf.at(absent), 0u);
    EXPECT_EQ(f.at(absent), 0u);
    // The registers around it are as they were.
    EXPECT_EQ(cf.at(0x00), 0x12u);
    EXPECT_EQ(cf.at(0x08), 0x34u);
    EXPECT_FALSE(f.claims(absent));
  }
}

// Each write rule on its own bits, on the byte lanes written only: plain
// bits take the value, w1c bits clear where 1 is written, w0c bits where 0
// is, w1t bits toggle where 1 is; the rest are read-only.
TEST(RegisterFile, EachBitTakesAWriteByItsOwnRule) {
  static constexpr std::array kMixed = {Reg{.name = "R",
                                            .offset = 0x00,
                                            .reset = 0x0000F0F0,
                                            .rw = 0x000F000F,
                                            .w1c = 0x000000F0,
                                            .w0c = 0x0000F000,
                                            .w1t = 0x00F00F00}};
  static constexpr vbsim::dev::RegisterTable kMixedTable = vbsim::dev::make_table(kMixed);
  struct Case {
    const char* what;
    std::uint32_t value, mask, after;
  };
  const Case cases[] = {
      {"zeros: w0c cleared, plain cleared, toggles kept", 0x00000000, 0xFFFFFFFF, 0x000000F0},
      {"ones: w1c cleared, plain set, toggles flipped, read-only kept", 0xFFFFFFFF, 0xFFFFFFFF, 0x00FFFF0F},
      {"one bit of each toggling nibble, w0c bits written 1", 0x0010F100, 0xFFFFFFFF, 0x0010F1F0},
      {"byte lane 0 only: bits above untouched", 0xFFFFFFFF, 0x000000FF, 0x0000F00F},
      {"byte lane 2 only: a toggle there, no w0c clear elsewhere", 0x00F50000, 0x00FF0000, 0x00F5F0F0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegisterFile f(kMixedTable);
    f.store(0x00, c.value, c.mask);
    EXPECT_EQ(f.at(0x00), c.after);
  }
  // Toggling twice comes back.
  RegisterFile f(kMixedTable);
  f.store(0x00, 0x00F00F00 | 0x0000F000, 0xFFFFFFFF);
  f.store(0x00, 0x00F00F00 | 0x0000F000, 0xFFFFFFFF);
  EXPECT_EQ(f.at(0x00), 0x0000F0F0u);
}

}  // namespace
