// The LED outputs on the running image: dark after their bring-up, each
// toggle inverting its own GPIOC output bit and nothing else.
#include <cstdint>
#include <functional>
#include <string>

#include "board_fixture.hpp"

namespace bs {
namespace {

// A console command that arrives before the LED bring-up (the receive
// interrupt is live from the first line on) leaves no lit LED behind.
TEST(LedsBeforeBringUp, DarkAfterBringUpWhateverCameBefore) {
  for (std::string_view cmd : {"A", "B", "AB", "A\x42\x41"}) {
    SCOPED_TRACE(cmd);
    vbsim::Board board(image_path());
    ASSERT_TRUE(board.run_until_output(kStageLabel[0], 100 * kMs));
    board.send(cmd);
    ASSERT_TRUE(
        board.run_until([&] { return board.exception_stats(irq_exception(kIrqUsart1)).count >= cmd.size(); }, 10 * kMs))
        << "the command was not received before the LED bring-up";
    // The LED bring-up is the first to clock GPIOC.
    ASSERT_EQ(board.peek(reg::kRccApb2Enr) & (1u << 4), 0u) << "the LED bring-up already ran";
    ASSERT_TRUE(board.run_until_output(kStageLabel[1], 100 * kMs));
    EXPECT_FALSE(board.led_lit(1));
    EXPECT_FALSE(board.led_lit(2));
    EXPECT_EQ(board.peek(reg::kGpioC + reg::kOdr) & 0xC, 0xCu);
  }
}

// Every way of toggling an LED inverts exactly its own ODR bit; the other
// bits, including those of the input pins PC0, PC1 and PC13, are written back
// as they were.
TEST_F(BoardTest, ToggleChangesOnlyItsOwnBit) {
  ASSERT_NO_FATAL_FAILURE(boot());
  struct Case {
    const char* what;
    std::uint32_t bit;
    std::function<void()> act;
  };
  const Case cases[] = {
      {"KEY1", 1u << 2, [&] { key_event(kKey1); }},
      {"KEY2", 1u << 3, [&] { key_event(kKey2); }},
      {"console A", 1u << 2,
       [&] {
         board_.send("A");
         board_.run_for(500 * kUs);
       }},
      {"console B", 1u << 3,
       [&] {
         board_.send("B");
         board_.run_for(500 * kUs);
       }},
  };
  // A pattern in the other bits that the firmware never writes itself.
  for (std::uint32_t pattern : {0xA5F3u, 0x5A0Cu, 0xFFFFu, 0x0000u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " over 0x" + std::to_string(pattern));
      board_.write32(reg::kGpioC + reg::kOdr, pattern);
      ASSERT_EQ(peek(reg::kGpioC + reg::kOdr), pattern);
      c.act();
      EXPECT_EQ(peek(reg::kGpioC + reg::kOdr), pattern ^ c.bit);
    }
  }
}

// A key and the console command share their LED's bit: one of each leaves the
// LED as it was, as do two of the same.
TEST_F(BoardTest, PairsOfTogglesRestoreTheLed) {
  ASSERT_NO_FATAL_FAILURE(boot());
  struct Case {
    const char* what;
    int led;
    std::function<void()> first, second;
  };
  auto key = [&](int k) { return [this, k] { key_event(k); }; };
  auto cmd = [&](const char* s) {
    return [this, s] {
      board_.send(s);
      board_.run_for(500 * kUs);
    };
  };
  const Case cases[] = {
      {"KEY1 then A", 1, key(kKey1), cmd("A")}, {"A then KEY1", 1, cmd("A"), key(kKey1)},
      {"KEY2 then B", 2, key(kKey2), cmd("B")}, {"A then A", 1, cmd("A"), cmd("A")},
      {"B then B", 2, cmd("B"), cmd("B")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (bool lit_before : {false, true}) {
      if (board_.led_lit(c.led) != lit_before) cmd(c.led == 1 ? "A" : "B")();
      ASSERT_EQ(board_.led_lit(c.led), lit_before);
      const auto n = led_changes(c.led);
      const bool other = board_.led_lit(3 - c.led);
      c.first();
      EXPECT_EQ(board_.led_lit(c.led), !lit_before);
      c.second();
      EXPECT_EQ(board_.led_lit(c.led), lit_before);
      EXPECT_EQ(led_changes(c.led), n + 2);
      EXPECT_EQ(board_.led_lit(3 - c.led), other);
    }
  }
}

}  // namespace
}  // namespace bs
