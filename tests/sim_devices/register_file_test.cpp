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

}  // namespace
