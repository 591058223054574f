// voltbench-sim's chip options end to end on the firmware image: analog
// levels from the command line and scripts, the temperature, and LEDs that
// stay dark until the firmware drives their pins.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support.hpp"
#include "vbtest.hpp"

namespace vbsim::cli::test {
namespace {

const std::string kSim = VB_SIM_PATH;
const std::string kElf = vbtest::image_path();

std::vector<double> reported_volts(const std::string& out) {
  std::vector<double> v;
  // Each match yields one reported voltage, in output order.
  static const std::regex re("The current AD value = ([0-9.]+) V");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    v.push_back(std::stod((*it)[1]));
  return v;
}

class ChipCli : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(kElf)) << "firmware image missing: " << kElf;
    dir_ = temp_dir();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  [[nodiscard]] std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The simulator path becomes argv[0], ahead of the caller's arguments.
  [[nodiscard]] static RunResult sim(std::vector<std::string> args) {
    args.insert(args.begin(), kSim);
    return run(args);
  }
  std::string dir_;
};

TEST_F(ChipCli, BadAnalogLevelsAndTemperaturesAreRefusedWithTheReason) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--analog", "PB5=1"}, "PB5 has no ADC channel"},
      {{"--analog", "PA0=1"}, "PA0 carries KEY1"},
      {{"--analog", "PC3=1"}, "PC3 carries LED2"},
      {{"--analog", "PA1"}, "expected PIN=VOLTS"},
      {{"--analog", "PA1=3.5"}, "outside 0 to 3.3 V"},
      {{"--analog", "PA1=x"}, "bad voltage"},
      {{"--analog", "A1=1"}, "not a pin name"},
      {{"--temperature", "200"}, "outside the sensor's -40 to 125 C"},
      {{"--temperature", "warm"}, "bad temperature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    auto args = c.args;
    // Every case shares the same tail, so only the bad option can cause the refusal.
    args.insert(args.end(), {"--for", "1ms", kElf});
    const auto r = sim(args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  write_file(path("bad.script"), "1s analog PB5 1.0\n");
  const auto r = sim({"--for", "1ms", "--script", path("bad.script"), kElf});
  EXPECT_EQ(r.exit_code, 2);
  // Errors in a script are prefixed with their line number, here ":1:".
  EXPECT_NE(r.err.find(":1: PB5 has no ADC channel"), std::string::npos) << r.err;
}

TEST_F(ChipCli, AnalogOptionAndScriptSetThePinTheFirmwareReads) {
  write_file(path("analog.script"), "1.5s analog pc1 2.5\n");
  const auto r = sim({"--for", "2.1s", "--analog", "PC1=0.75", "--analog", "PA1=3.0", "--temperature", "85", "--script",
                      path("analog.script"), kElf});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto volts = reported_volts(r.out);
  ASSERT_EQ(volts.size(), 3u) << r.out;
  EXPECT_NEAR(volts[0], 0.75, 0.002);
  EXPECT_NEAR(volts[1], 0.75, 0.002);
  EXPECT_NEAR(volts[2], 2.5, 0.002);
}

TEST_F(ChipCli, LedsAreDarkBeforeTheFirmwareDrivesThem) {
  // 1 ms in, the firmware is still sending its first boot line: the LED
  // pins are floating inputs.
  const auto r = sim({"--for", "1ms", "--state", path("s.json"), "--vcd", path("t.vcd"), kElf});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto state = parse_flat_json(read_file(path("s.json")));
  EXPECT_EQ(state.at("led1_lit"), "false");
  EXPECT_EQ(state.at("led2_lit"), "false");
  const auto vcd = parse_vcd(read_file(path("t.vcd")));
  for (const char* lit : {"LED1_LIT", "LED2_LIT"}) {
    const auto& changes = vcd.vars.at(lit).changes;
    // One change per LED means only the initial value was dumped, and it is "0".
    ASSERT_EQ(changes.size(), 1u) << lit;
    EXPECT_EQ(changes[0].second, "0") << lit;
  }
  // After the bring-up (LEDs driven high, dark) a key event lights LED1.
  write_file(path("key.script"), "0.5s key1 click\n");
  const auto after = sim({"--for", "1s", "--script", path("key.script"), "--vcd", path("k.vcd"), kElf});
  ASSERT_EQ(after.exit_code, 0) << after.err;
  const auto k = parse_vcd(read_file(path("k.vcd")));
  const auto& led1 = k.vars.at("LED1_LIT").changes;
  ASSERT_FALSE(led1.empty());
  EXPECT_EQ(led1.back().second, "1");
  // The last change must come after the script's 0.5 s key event, so a change made during bring-up
  // does not pass.
  EXPECT_GT(led1.back().first, 500'000'000'000ull) << "lit by the key, not by the bring-up";
}

}  // namespace
}  // namespace vbsim::cli::test
