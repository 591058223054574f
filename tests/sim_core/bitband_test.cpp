// Bit-band aliases: a word write to the alias changes exactly one bit of the
// target word, a read gives that bit, in SRAM and in a peripheral register.
#include <gtest/gtest.h>

#include "core_fixture.hpp"

namespace coretest {
namespace {

TEST(BitBand, AliasWritesAndReadsOneBit) {
  constexpr std::uint32_t kRamWord = 0x20004000;          // unused by the image
  constexpr std::uint32_t kApb2Enr = vbreg::RCC_APB2ENR;  // RCC, always clocked
  const struct {
    std::uint32_t addr, start, bit, value, after;
  } cases[] = {
      {kRamWord, 0x00000000u, 3, 1, 0x00000008u},
      {kRamWord, 0xFFFFFFFFu, 3, 0, 0xFFFFFFF7u},
      {kRamWord, 0x12345678u, 31, 1, 0x92345678u},
      {kRamWord, 0x00000001u, 0, 2, 0x00000000u},      // only bit 0 of the value counts
      {kRamWord + 2, 0x00000000u, 1, 1, 0x00020000u},  // a byte further up
      {kApb2Enr, 0x00000000u, 4, 1, 0x00000010u},
  };
  auto b = booted("core_call");
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.addr << " bit " << std::dec << c.bit);
    const std::uint32_t word = c.addr & ~3u;
    b->write32(word, c.start);
    EXPECT_EQ(b->call("call_bitband", {c.addr, c.bit, c.value}), c.value & 1u);
    EXPECT_EQ(b->peek(word), c.after);
  }
  EXPECT_FALSE(b->faulted());
  EXPECT_EQ(b->unmodelled_access_count(), 0u);
}

}  // namespace
}  // namespace coretest
