// The chip_poke image as a fixture: the host hands it a list of register
// operations, the image carries them out on the simulated bus in order.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "vbsim/board.hpp"

namespace chiptest {

using vbsim::Board;
using vbsim::BoardOptions;
using vbsim::Picos;

// Both helpers turn a time into Picos by scaling, so us(1) is 1e6 and ms(1) is 1e9; us(85) is
// 85,000,000 and ms(20) is 20,000,000,000. A fractional input is truncated by the cast.
constexpr Picos us(double x) { return static_cast<Picos>(x * 1e6); }
constexpr Picos ms(double x) { return static_cast<Picos>(x * 1e9); }

inline std::string image(const char* name) { return std::string(VB_IMAGES_DIR) + "/" + name + ".elf"; }

// These are the codes placed in Op::op; run() passes them to the image unchanged, and each Op gets
// one result slot.
constexpr std::uint32_t kRead = 0, kWrite = 1, kRead16 = 2, kPoll = 3, kSpin = 4;
// Ops are copied byte for byte into the image's g_ops array, so this must stay three 32-bit words,
// 12 bytes, in this field order.
struct Op {
  std::uint32_t op, addr, value;
};

constexpr std::uint32_t RCC = 0x40021000, RCC_BDCR = RCC + 0x20, RCC_CSR = RCC + 0x24;
constexpr std::uint32_t RCC_AHBENR = RCC + 0x14, RCC_APB2ENR = RCC + 0x18, RCC_APB1ENR = RCC + 0x1C;
constexpr std::uint32_t PWR_CR = 0x40007000;
constexpr std::uint32_t AIRCR = 0xE000ED0C;

struct Chip {
  // The record hook is installed before ready() runs, so warnings raised during the image's
  // start-up are counted too.
  explicit Chip(BoardOptions opts = {}) : board(image("chip_poke"), std::move(opts)) {
    board.on_record([this](Picos, std::string_view kind, std::string_view name, double) {
      if (kind == "warning") ++warnings[std::string(name)];
    });
    EXPECT_TRUE(ready());
  }
  bool ready() {
    return board.run_until([&] { return board.read_symbol<std::uint32_t>("g_ready") == 1; }, ms(20));
  }
  // Ops go in batches of at most 512, and each batch is awaited before the next is sent. For 1100
  // ops that is 512, 512 and 76. Result k of a batch lands in out[done + k]. A batch that times
  // out still has its results copied, after a failed expectation.
  std::vector<std::uint32_t> run(const std::vector<Op>& ops, Picos timeout = ms(50)) {
    std::vector<std::uint32_t> out(ops.size());
    for (std::size_t done = 0; done < ops.size();) {
      const std::size_t n = std::min<std::size_t>(512, ops.size() - done);
      board.write_bytes(*board.symbol_address("g_ops"), ops.data() + done, n * sizeof(Op));
      board.write_symbol<std::uint32_t>("g_count", static_cast<std::uint32_t>(n));
      board.write_symbol<std::uint32_t>("g_go", 1);
      EXPECT_TRUE(board.run_until([&] { return board.read_symbol<std::uint32_t>("g_go") == 0; }, timeout));
      // Each op yields one 32-bit word, hence 4 bytes per op.
      board.read_bytes(*board.symbol_address("g_out"), out.data() + done, n * 4);
      done += n;
    }
    return out;
  }
  std::uint32_t read(std::uint32_t addr) { return run({{kRead, addr, 0}})[0]; }
  void write(std::uint32_t addr, std::uint32_t v) { run({{kWrite, addr, v}}); }
  // SYSRESETREQ from the image itself; true once it has started again.
  // (run() would wait for an answer the reset never gives.)
  bool system_reset() {
    // Clearing g_ready first makes ready() wait for the restarted image to set it again, not
    // return on the old 1.
    board.write_symbol<std::uint32_t>("g_ready", 0);
    // In the standard Cortex-M AIRCR layout, the upper halfword 0x05FA is the key a write needs to
    // take effect, and bit 2 is SYSRESETREQ.
    const Op op{kWrite, AIRCR, 0x05FA0004};
    board.write_bytes(*board.symbol_address("g_ops"), &op, sizeof op);
    board.write_symbol<std::uint32_t>("g_count", 1);
    board.write_symbol<std::uint32_t>("g_go", 1);
    return ready();
  }
  void clock_everything() {
    // These writes set enable bits across AHB, APB2 and APB1, so that blocks answer accesses and
    // do not drop them as unclocked.
    run({{kWrite, RCC_AHBENR, 0x557}, {kWrite, RCC_APB2ENR, 0xFFFD}, {kWrite, RCC_APB1ENR, 0x3AFEC83F}});
  }
  Board board;
  // Keyed by record name, counting only records of kind "warning".
  std::map<std::string, int> warnings;
};

class ChipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image("chip_poke"))) GTEST_SKIP() << "test images not built";
  }
};

}  // namespace chiptest
