// The peripheral models under the real core, driven by the purpose-built
// dev_* images: clock tree with and without the crystal, USART timing and
// echo, ADC calibration and continuous DMA, EXTI keys, DAC output.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>

#include "vbsim/board.hpp"

namespace {

using vbsim::Board;
using vbsim::BoardOptions;
using vbsim::cycles_to_picos;
using vbsim::Picos;

constexpr Picos us(double x) { return static_cast<Picos>(x * 1e6); }
constexpr Picos ms(double x) { return static_cast<Picos>(x * 1e9); }

std::string image(const char* name) { return std::string(VB_IMAGES_DIR) + "/" + name + ".elf"; }

// A board running one image, watching for accesses the models refuse.
struct Bench {
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  explicit Bench(const char* name, BoardOptions opts = {}) : board(image(name), std::move(opts)) {
    board.on_record([this](Picos, std::string_view kind, std::string_view name, double) {
      if (kind == "unclocked" || kind == "warning") complaints.push_back(std::string(kind) + " " + std::string(name));
    });
  }
  ~Bench() {
    EXPECT_EQ(board.unmodelled_access_count(), 0u);
    EXPECT_TRUE(complaints.empty()) << complaints.front();
    EXPECT_FALSE(board.faulted());
  }
  template <typename T>
  bool wait_for(const char* symbol, T value, Picos timeout) {
    return board.run_until([&] { return board.read_symbol<T>(symbol) == value; }, timeout);
  }
  Board board;
  std::vector<std::string> complaints;
};

class OnCore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(image("dev_uart"))) GTEST_SKIP() << "test images not built";
  }
};

TEST_F(OnCore, ClockTreeAndConsoleTimingWithAndWithoutCrystal) {
  struct Case {
    bool crystal;
    std::uint32_t sws;  // RCC_CFGR switch status
    Picos frame;        // 10 bits of BRR PCLK2 cycles
  };
  const Case cases[] = {{true, 0x8, cycles_to_picos(6250, 72'000'000)}, {false, 0x0, cycles_to_picos(690, 8'000'000)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crystal ? "crystal" : "no crystal");
    Bench b("dev_uart", BoardOptions{.crystal_present = c.crystal});
    Board& board = b.board;
    ASSERT_TRUE(b.wait_for<std::uint32_t>("g_ready", 1, ms(20)));
    EXPECT_EQ(board.read_symbol<std::uint32_t>("g_fast"), c.crystal ? 1u : 0u);
    EXPECT_EQ(board.reg("RCC", 0x04) & 0xCu, c.sws);
    EXPECT_EQ(bool(board.reg("RCC", 0x00) & (1u << 17)), c.crystal);  // HSERDY
    const Picos ready = board.now();
    ASSERT_TRUE(board.run_until_output("U12345", ms(5)));
    const auto& out = board.output_bytes();
    ASSERT_EQ(out.size(), 6u);
    // The idle frame that enabling sends comes first; the bytes then follow
    // back to back at exactly one frame each.
    // `ready` is stored a few instructions after UE is set (10 cycles allowed).
    const Picos slack = cycles_to_picos(10, c.crystal ? 72'000'000 : 8'000'000);
    EXPECT_GE(out[0].time + slack, ready + c.frame);
    EXPECT_LE(out[0].time, ready + 2 * c.frame + us(10));
    for (std::size_t i = 1; i < out.size(); ++i) EXPECT_EQ(out[i].time - out[i - 1].time, c.frame) << i;
    EXPECT_FALSE(board.devices().baud_mismatch());

    // Echo from the receive interrupt: each byte goes out one frame after it
    // came in, plus the handler's few instructions.
    board.run_for(ms(1));
    board.clear_output_mark();
    const Picos sent = board.now();
    board.send("hi");
    ASSERT_TRUE(board.run_until_output("hi", ms(2)));
    const auto& in = board.devices().terminal_sent();
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(in[0].time, sent + 10 * vbsim::kPicosPerSecond / 115200);
    const auto& echo = board.output_bytes();
    for (std::size_t i = 0; i < 2; ++i) {
      const Picos t = echo[echo.size() - 2 + i].time;
      EXPECT_GE(t, in[i].time + c.frame);
      EXPECT_LE(t, in[i].time + c.frame + us(c.crystal ? 2 : 12));
    }
    EXPECT_EQ(board.read_symbol<std::uint32_t>("g_received"), 2u);
    EXPECT_EQ(board.lost_tx_chars(), 0u);
    EXPECT_EQ(board.devices().rx_overruns(), 0u);
  }
}

TEST_F(OnCore, AdcCalibratesThenDmaKeepsTheSampleCurrent) {
  Bench b("dev_adc", BoardOptions{.adc_volts = 1.0, .ram_fill = vbsim::RamFill::kZero});
  Board& board = b.board;
  board.run_for(us(1));
  EXPECT_EQ(board.read_symbol<std::uint16_t>("g_sample"), 0u);
  ASSERT_TRUE(b.wait_for<std::uint32_t>("g_ready", 1, ms(20)));
  EXPECT_EQ(board.reg("ADC1", 0x08) & 0xCu, 0u);        // RSTCAL and CAL cleared by the hardware
  const Picos conv = cycles_to_picos(136, 18'000'000);  // 68 cycles at 9 MHz
  board.run_for(conv);
  EXPECT_EQ(board.read_symbol<std::uint16_t>("g_sample"), 1241u);
  const std::pair<double, std::uint16_t> steps[] = {{2.0, 2482}, {0.0, 0}, {1.65, 2048}, {3.3, 4095}, {4.2, 4095}};
  for (auto [v, code] : steps) {
    board.set_adc_volts(v);
    board.run_for(conv);  // within one conversion time
    EXPECT_EQ(board.read_symbol<std::uint16_t>("g_sample"), code) << v;
  }
  // Left alone for a second the sample holds and the channel reads consistently.
  board.run_for(vbsim::kPicosPerSecond + 777);
  EXPECT_EQ(board.read_symbol<std::uint16_t>("g_sample"), 4095u);
  EXPECT_EQ(board.reg("DMA1", 0x0C), 1u);           // CNDTR reloaded
  EXPECT_EQ(board.reg("DMA1", 0x00) & 0xFu, 0x7u);  // GIF, TCIF, HTIF
  EXPECT_EQ(board.reg("ADC1", 0x4C), 4095u);
}

TEST_F(OnCore, KeyEdgesInterruptOnlyOnceArmedAndOnlyWhenFalling) {
  Bench b("dev_exti");
  Board& board = b.board;
  board.run_for(ms(3));
  board.key_click(1, ms(1));  // before arming: nothing may stay pending
  board.key_click(2, ms(1));
  board.write_symbol<std::uint32_t>("g_arm", 1);
  ASSERT_TRUE(b.wait_for<std::uint32_t>("g_ready", 1, ms(1)));
  board.run_for(ms(1));
  EXPECT_EQ(board.read_symbol<std::uint32_t>("g_key1"), 0u);
  EXPECT_EQ(board.read_symbol<std::uint32_t>("g_key2"), 0u);
  board.key_down(1);  // rising edge: not armed for it
  board.run_for(ms(1));
  EXPECT_EQ(board.read_symbol<std::uint32_t>("g_key1"), 0u);
  board.key_up(1);
  EXPECT_TRUE(b.wait_for<std::uint32_t>("g_key1", 1, us(5)));  // served within microseconds
  for (int i = 0; i < 3; ++i) board.key_click(2, ms(2));
  board.run_for(ms(1));
  EXPECT_EQ(board.read_symbol<std::uint32_t>("g_key2"), 3u);
  EXPECT_EQ(board.read_symbol<std::uint32_t>("g_key1"), 1u);
  EXPECT_EQ(board.reg("EXTI", 0x14), 0u);
}

TEST_F(OnCore, DacOutputFollowsTheHoldingRegister) {
  Bench b("dev_dac");
  Board& board = b.board;
  board.run_for(ms(3));
  EXPECT_EQ(board.dac_code(), 0u);
  const std::pair<std::uint32_t, std::uint16_t> cases[] = {{1241, 1241}, {0xFABC, 0xABC}, {4095, 4095}, {2482, 2482}};
  for (auto [request, code] : cases) {
    board.write_symbol<std::uint32_t>("g_request", request);
    board.run_for(us(2));
    EXPECT_EQ(board.dac_code(), code);
    EXPECT_EQ(board.reg("DAC", 0x2C), code);
    // The image leaves the output buffer on: within 0.2 V of either rail.
    EXPECT_DOUBLE_EQ(board.dac_volts(), std::clamp(code * 3.3 / 4096, 0.2, 3.1));
  }
  const auto& h = board.dac_history();
  ASSERT_EQ(h.size(), 4u);
  EXPECT_EQ(h.back().v, 2482);
}

}  // namespace
