// How this board connects the chip to the outside world, stated once: the
// models, the core's observers and the Board API all take it from here.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vbsim::wiring {

struct Pin {
  char port;  // 'A'..'G'
  int pin;    // 0..15
  [[nodiscard]] constexpr int port_index() const { return port - 'A'; }
  [[nodiscard]] std::string name() const { return std::string("P") + port + std::to_string(pin); }
  [[nodiscard]] constexpr bool operator==(const Pin&) const = default;
};

// KEY1, KEY2: drive their pin high while pressed, pulled down when released.
inline constexpr std::array<Pin, 2> kKeys = {Pin{'A', 0}, Pin{'C', 13}};
// LED1, LED2: from 3.3 V through the LED into the pin, so lit only while
// the pin is an output driving low (a floating input draws no current).
inline constexpr std::array<Pin, 2> kLeds = {Pin{'C', 2}, Pin{'C', 3}};
inline constexpr std::array<std::string_view, 2> kLedNames = {"LED1", "LED2"};
[[nodiscard]] inline std::string_view led_name(std::size_t i) { return kLedNames.at(i); }
// Analog input, sampled by ADC1 on this channel.
inline constexpr Pin kAnalogIn{'C', 1};
inline constexpr int kAnalogInChannel = 11;
// Analog output: DAC channel 1.
inline constexpr Pin kAnalogOut{'A', 4};
inline constexpr int kAnalogOutChannel = 0;
// USART1 RX: the idle terminal holds it high.
inline constexpr Pin kConsoleRx{'A', 10};

// Index of the LED by its name ("LED1", "LED2"), if any.
[[nodiscard]] inline std::optional<std::size_t> led_of_name(std::string_view name) {
  for (std::size_t i = 0; i < kLedNames.size(); ++i)
    if (name == kLedNames[i]) return i;
  return std::nullopt;
}

}  // namespace vbsim::wiring
