// What the tests that run images on the simulated board all need: time
// units, the image under test, the bring-up lines it prints, and the core
// registers and exception numbers they look at.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vbregs.hpp"
#include "vbsim/device.hpp"

namespace vbtest {

using vbsim::Picos;
inline constexpr Picos kUs = vbsim::kPicosPerMicro;
inline constexpr Picos kMs = vbsim::kPicosPerMilli;
inline constexpr Picos kS = vbsim::kPicosPerSecond;
// One 8N1 character (10 bit times) at 115200 baud.
inline constexpr Picos kCharTime = 10 * kS / 115200;

// The firmware build; VB_FIRMWARE_DIR in the environment points the tests at
// another build of it (e.g. a deliberately broken one, to see that the tests
// notice).
inline std::string firmware_dir() {
  const char* env = std::getenv("VB_FIRMWARE_DIR");
  return (env != nullptr && *env != '\0') ? env : VB_FIRMWARE_DIR;
}
inline std::string image_path() { return firmware_dir() + "/voltbench.elf"; }
inline std::string object_path(std::string_view name) { return firmware_dir() + "/" + std::string(name) + ".o"; }

// "Configuration complete" in GB2312 plus CR LF: the tail of every bring-up line.
inline constexpr std::string_view kDone = "\xC5\xE4\xD6\xC3\xCD\xEA\xB3\xC9\r\n";
// The bring-up lines' labels, in the order main prints them.
inline constexpr std::string_view kBootLabels[] = {"USART1_Config", "LED_GPIO_Config", "EXTI_GPIO_KEY_Config",
                                                   "ADC1_Config", "DAC_OUT1_Config"};

// Exception numbers: the firmware's handlers and the device interrupts behind them.
inline constexpr int kExcSysTick = 15;
inline constexpr int irq_exception(int irqn) { return 16 + irqn; }
inline constexpr int kIrqExti0 = 6, kIrqUsart1 = 37, kIrqExti15_10 = 40;

// Registers these tests look at, by the names they use (from the shared map).
namespace reg {
inline constexpr std::uint32_t kSysTickCtrl = vbreg::SYSTICK_CTRL;
inline constexpr std::uint32_t kSysTickLoad = vbreg::SYSTICK_LOAD;
inline constexpr std::uint32_t kSysTickVal = vbreg::SYSTICK_VAL;
inline constexpr std::uint32_t kNvicIser = vbreg::NVIC_ISER;
inline constexpr std::uint32_t kNvicIspr = vbreg::NVIC_ISPR;
inline constexpr std::uint32_t kNvicIpr = vbreg::NVIC_IPR;
inline constexpr std::uint32_t kScbAircr = vbreg::SCB_AIRCR;
inline constexpr std::uint32_t kRcc = static_cast<std::uint32_t>(RCC_BASE);
inline constexpr std::uint32_t kRccCr = vbreg::RCC_CR;
inline constexpr std::uint32_t kRccCfgr = vbreg::RCC_CFGR;
}  // namespace reg

}  // namespace vbtest
