// The board's peripheral set, wired together (pins -> EXTI, ADC -> DMA,
// RCC -> bus clocks, USART <-> terminal), plus the outside world's handles:
// key pins, the analog input, the terminal.
//
// Records the models make through Context::record (kind, name, value):
//   "pin"            "PA0".."PC15"  new pad level 0/1, at every change
//   "led"            "LED1"/"LED2"  lit 1/0: lit only while its pin is an output driving low
//   "dac"            "DAC1"/"DAC2"  new output register code
//   "dac_enable"     "DAC1"/"DAC2"  channel enable 0/1
//   "adc_in"         pin name       volts set from outside on an analog pin
//   "uart_tx"        "USART1"       byte that reached the terminal
//   "uart_rx"        "USART1"       byte the terminal finished sending
//   "lost_tx"        "USART1"       waiting byte overwritten in TDR
//   "rx_overrun"     "USART1"       byte lost because RXNE was still set
//   "rx_dropped"     "USART1"       byte that arrived with the receiver off
//   "baud_mismatch"  "USART1"       BRR, once per BRR/PCLK2 pair > 2 % off 115200
//   "format_mismatch" "USART1"      frame settings other than 8N1
//   "reset"          "IWDG"/"WWDG"  the watchdog resets the chip (value 1)
//   "unclocked"      model name     register offset accessed with its clock off
//   "warning"        what           a setting outside the datasheet or a feature
//                                   the models do not simulate
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "vbsim/device.hpp"
#include "vbsim/parts.hpp"

namespace vbsim {

struct TerminalByte {
  Picos time;  // end of the stop bit on the wire
  std::uint8_t value;
  static auto fields(auto& s) { return std::tie(s.time, s.value); }
};

// A serial port's line as its registers set it up (the one place that
// decodes them): what a client on the outside must match.
struct SerialLine {
  bool transmitter = false;  // UE and TE
  bool receiver = false;     // UE and RE
  unsigned baud = 0;         // bus clock / BRR, rounded; 0 while BRR gives no bit clock (< 16)
  unsigned data_bits = 8;    // character bits, parity not counted (7, 8 or 9)
  char parity = 'N';         // 'N', 'E' or 'O'
  unsigned stop_halves = 2;  // stop bits in halves: 1, 2, 3 or 4
  bool rts_cts = false;      // hardware flow control (RTSE and CTSE)
  Picos peer_frame = 0;      // one byte from the outside, start to stop bit (USART1: its terminal's 8N1)
  [[nodiscard]] bool enabled() const { return transmitter || receiver; }
};

struct DeviceOptions {
  bool crystal_present = true;  // false: HSERDY never sets
  double adc_volts = 0.0;       // initial voltage on PC1
  Uid uid = kDefaultUid;
  std::vector<AnalogLevel> analog;  // initial voltages on other ADC pins
  double temperature_c = 25.0;
};

class Devices final : public DeviceSet {
 public:
  Devices(Context& ctx, const DeviceOptions& opts);
  ~Devices() override;
  Devices(const Devices&) = delete;
  Devices& operator=(const Devices&) = delete;

  // Every model, for the core to map (each claims [base, base+size)).
  [[nodiscard]] std::vector<Peripheral*> peripherals() override;
  [[nodiscard]] Peripheral* find(std::string_view name);  // "RCC", "GPIOA", "USART1", ...
  // Runs a scheduled event's action (target.model indexes peripherals()).
  void fire(EventTarget target) override;

  // Power-on reset: every model to its reset state, the reset clock tree
  // published, and the outside world back to how it was built (keys
  // released, input at opts.adc_volts, terminal logs, counters and bytes on
  // the wire cleared). Pin and DAC changes of the reset itself are not
  // recorded. The constructor does not call the Context; call reset() once
  // the Context is ready (and after clearing its event queue, if it does).
  void reset() override;
  // System reset (reset pin, SYSRESETREQ, watchdog): every model to its
  // reset state while time and the outside world go on: keys stay as they
  // are, the terminal keeps its logs and the bytes still on the wire, and
  // pin/DAC changes caused by the reset are recorded like any other. The
  // backup domain (RCC_BDCR, BKP, RTC) and the reset flags live through it.
  void system_reset(ResetCause cause) override;
  void system_reset() { system_reset(ResetCause::kSoftware); }

  // --- Stop and Standby (the core asks when it enters deep sleep) ---
  // PWR_CR.PDDS: deep sleep enters Standby, else Stop.
  [[nodiscard]] bool standby_selected() const override;
  // PWR_CR.LPDS: the regulator in its low-power mode during Stop.
  [[nodiscard]] bool stop_low_power_regulator() const override;
  // Stop: HSE and the PLL stop, the system clock is HSI again; the models'
  // clocks stop, so what they have under way (a frame, a conversion, a
  // transfer) ends later by the time stopped (the RCC's LSI and LSE go on).
  // Pins, EXTI and the outside world go on.
  void enter_stop() override;
  void leave_stop() override;
  // Standby: every model is off (its events are dropped at the wake-up);
  // only the WKUP pin (PA0 with PWR_CSR.EWUP) and NRST can wake it.
  void enter_standby() override;
  // A wake-up event on WKUP since enter_standby(), or WUF still set at
  // entry (the manual has software clear it first).
  [[nodiscard]] bool standby_wakeup() const override;
  // The power reset that ends Standby: every model to its reset state but
  // the backup domain and PWR_CSR, which shows SBF (and WUF if WKUP woke it).
  void leave_standby() override;

  // Every model's state and the outside world's around them, as values
  // (see Board::snapshot); restore() puts them back into the same models.
  [[nodiscard]] std::vector<std::any> save() const;
  void restore(const std::vector<std::any>& state);

  // --- outside world ---
  // External level driven onto an input pin (port 'A'..'G', pin 0..15).
  void drive_pin(char port, int pin, bool high);
  // Level the pin shows (output driver, external drive or pull).
  [[nodiscard]] bool pin_level(char port, int pin) const;
  // The pin is an output (general purpose or alternate function) driving low.
  [[nodiscard]] bool pin_sinking(char port, int pin) const;
  void set_adc_volts(double volts);  // PC1
  [[nodiscard]] double adc_volts() const;
  // Volts held on an ADC pin (PA0..PA7, PB0, PB1, PC0..PC5) from outside.
  // Throws std::invalid_argument for a pin without an ADC channel or one the
  // board wires to something else (keys, LEDs).
  void set_analog(char port, int pin, double volts);
  // The port and pin of a pin name ("PA0", "pc5") that set_analog takes;
  // std::invalid_argument saying why otherwise.
  [[nodiscard]] static std::pair<char, int> analog_pin(std::string_view name);
  [[nodiscard]] double analog(char port, int pin) const;
  // The chip's temperature, as the ADC's sensor (channel 16) sees it.
  void set_temperature(double celsius);
  [[nodiscard]] double temperature() const;
  // Volts a DAC channel (1, 2) puts on its pin (PA4, PA5): 0 while it is
  // off or cannot reach the pin; within 0.2 V of the rails with the buffer on.
  [[nodiscard]] double dac_output_volts(int channel) const;
  // 12-bit code the ADC produces for a voltage: the nearest step of a
  // 3.3 V / 4096 scale, halves rounded up, clamped to 0..4095
  // (floor(V * 4096 / 3.3 + 0.5); 1.65 V -> 2048, 3.3 V -> 4095, < 0 V -> 0).
  // A conversion's result is the input at the end of that conversion.
  [[nodiscard]] static std::uint16_t adc_code_for(double volts);

  [[nodiscard]] std::uint16_t dac_code() const;  // DOR1
  [[nodiscard]] double dac_volts() const;        // dac_output_volts(1)

  // Terminal at 115200 8N1 on USART1: queues bytes to be sent back to back
  // at line rate, starting at the next free slot.
  void terminal_send(std::span<const std::uint8_t> bytes);
  [[nodiscard]] const std::vector<TerminalByte>& terminal_received() const;  // board -> terminal
  [[nodiscard]] const std::vector<TerminalByte>& terminal_sent() const;      // terminal -> board
  [[nodiscard]] std::uint64_t lost_tx_chars() const;                         // TDR overwritten before sent
  [[nodiscard]] std::uint64_t rx_overruns() const;                           // bytes lost to ORE
  [[nodiscard]] std::uint64_t rx_dropped() const;                            // bytes that arrived with the receiver off
  [[nodiscard]] bool baud_mismatch() const;                                  // > 2 % off 115200 seen

  // --- every serial port: "USART1", "USART2", "USART3", "UART4", "UART5" ---
  // std::invalid_argument for any other name. USART1's outside is the
  // terminal above (115200 8N1); the others' follows the port's own settings.
  [[nodiscard]] static std::vector<std::string_view> serial_ports();
  [[nodiscard]] SerialLine serial_line(std::string_view port) const;
  void serial_send(std::string_view port, std::span<const std::uint8_t> bytes);
  [[nodiscard]] const std::vector<TerminalByte>& serial_received(std::string_view port) const;  // board -> outside
  [[nodiscard]] const std::vector<TerminalByte>& serial_sent(std::string_view port) const;      // outside -> board

  // --- parts on the SPI ("SPI1".."SPI3") and I2C ("I2C1", "I2C2") buses ---
  // They belong to the outside world: resets leave them as they are.
  // An SPI part with a chip-select pin ("PA4"; the board pulls it up) is
  // selected while that pin is low; without one it is always selected.
  // std::invalid_argument for an unknown bus or pin, or an address taken.
  void attach_spi(std::string_view bus, std::unique_ptr<SpiPart> part, std::string_view cs_pin = {});
  void attach_i2c(std::string_view bus, std::unique_ptr<I2cPart> part);
  // The board's pull-ups on the I2C lines (default: fitted). Without them
  // SCL and SDA cannot go high: the bus stays busy and START never completes.
  void set_i2c_pullups(bool on);
  // Temperature the sensors on the I2C buses measure (degrees Celsius).
  void set_part_temperature(double celsius);
  // A part from its text form, as the command line takes it:
  //   spi1:nor-flash[:cs=PA4][:size=BYTES][:file=PATH]   spi2:loopback
  //   i2c1:eeprom[:addr=0x50][:file=PATH]   i2c1:lm75[:addr=0x48]
  // std::invalid_argument (or std::runtime_error for a file) saying what is wrong.
  void attach(std::string_view part);
  struct AttachedPart {
    std::string bus;
    std::string_view kind;
    std::span<const std::uint8_t> contents;
  };
  [[nodiscard]] std::vector<AttachedPart> parts() const;
  // An SPI master outside clocks one frame into a slave-mode block: its
  // MOSI frame in, the block's MISO frame back (first bit on the wire as
  // the frame's top bit; all ones if the block is not a selected slave).
  std::uint16_t spi_clock_in(std::string_view bus, std::uint16_t mosi);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vbsim
