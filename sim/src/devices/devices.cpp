// The board's peripheral set and the outside world around it: key pins with
// pull-downs, the terminal on USART1 (which also holds PA10 high), the
// analog input on PC1 and the analog output on PA4.
#include "vbsim/devices.hpp"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "devices/afio.hpp"
#include "devices/i2c.hpp"
#include "devices/pinmap.hpp"
#include "devices/present.hpp"
#include "devices/spi.hpp"
#include "devices/timekeeping.hpp"
#include "devices/wiring.hpp"
#include "models.hpp"

namespace vbsim {

using namespace dev;

namespace {
// The GPIO ports of this board model: letter, base address, and the APB2
// bit that enables (and resets) the port. A port costs one line here.
struct PortInstance {
  char letter;
  std::uint32_t base;
  unsigned apb2_bit;
};
constexpr std::array kPorts = {PortInstance{'A', 0x40010800, 2}, PortInstance{'B', 0x40010C00, 3},
                               PortInstance{'C', 0x40011000, 4}, PortInstance{'D', 0x40011400, 5},
                               PortInstance{'E', 0x40011800, 6}, PortInstance{'F', 0x40011C00, 7},
                               PortInstance{'G', 0x40012000, 8}};
using Ports = std::array<GpioPort, kPorts.size()>;

// ADC1's external channels and their pins (RM0008, the datasheet's pinout).
constexpr std::array kAdcPins = {wiring::Pin{'A', 0}, wiring::Pin{'A', 1}, wiring::Pin{'A', 2}, wiring::Pin{'A', 3},
                                 wiring::Pin{'A', 4}, wiring::Pin{'A', 5}, wiring::Pin{'A', 6}, wiring::Pin{'A', 7},
                                 wiring::Pin{'B', 0}, wiring::Pin{'B', 1}, wiring::Pin{'C', 0}, wiring::Pin{'C', 1},
                                 wiring::Pin{'C', 2}, wiring::Pin{'C', 3}, wiring::Pin{'C', 4}, wiring::Pin{'C', 5}};
constexpr int kRtcAlarmLine = 17;
// TAMPER-RTC: the backup domain's pin (tamper input, calibration clock and
// alarm or second output), whatever the GPIO configuration says.
constexpr wiring::Pin kTamperPin{'C', 13};
// AFIO_MAPR.ADC1_ETRGREG_REMAP: ADC1's EXTSEL 6 is TIM8's TRGO, else EXTI line 11.
constexpr std::uint32_t kAdc1EtrgregRemap = bit(18);
// Timer outputs OC1..OC4, OC1N..OC3N on their pins, for each value of the
// timer's remap field in AFIO_MAPR (a reserved value maps as 0 does).
constexpr wiring::Pin kNoPin{'-', -1};
using TimPinSet = std::array<wiring::Pin, Tim::kOutputs>;
struct TimPins {
  std::size_t timer;  // place in kTimerInstances
  Field remap;
  std::array<TimPinSet, 4> pins;
};
constexpr wiring::Pin P(char port, int pin) { return wiring::Pin{port, pin}; }
constexpr TimPinSet kNoPins() { return {kNoPin, kNoPin, kNoPin, kNoPin, kNoPin, kNoPin, kNoPin}; }
constexpr TimPinSet four(wiring::Pin a, wiring::Pin b, wiring::Pin c, wiring::Pin d) {
  return {a, b, c, d, kNoPin, kNoPin, kNoPin};
}
constexpr TimPinSet kTim1Default = {P('A', 8), P('A', 9), P('A', 10), P('A', 11), P('B', 13), P('B', 14), P('B', 15)};
constexpr TimPinSet kTim2Default = four(P('A', 0), P('A', 1), P('A', 2), P('A', 3));
constexpr TimPinSet kTim3Default = four(P('A', 6), P('A', 7), P('B', 0), P('B', 1));
constexpr TimPinSet kTim4Default = four(P('B', 6), P('B', 7), P('B', 8), P('B', 9));
constexpr TimPinSet kTim8Pins = {P('C', 6), P('C', 7), P('C', 8), P('C', 9), P('A', 7), P('B', 0), P('B', 1)};
constexpr std::array kTimPins = {
    TimPins{0,
            Field{6, 2},
            {kTim1Default,
             {P('A', 8), P('A', 9), P('A', 10), P('A', 11), P('A', 7), P('B', 0), P('B', 1)},
             kTim1Default,
             {P('E', 9), P('E', 11), P('E', 13), P('E', 14), P('E', 8), P('E', 10), P('E', 12)}}},
    TimPins{1,
            Field{8, 2},
            {kTim2Default, four(P('A', 15), P('B', 3), P('A', 2), P('A', 3)),
             four(P('A', 0), P('A', 1), P('B', 10), P('B', 11)), four(P('A', 15), P('B', 3), P('B', 10), P('B', 11))}},
    TimPins{2,
            Field{10, 2},
            {kTim3Default, kTim3Default, four(P('B', 4), P('B', 5), P('B', 0), P('B', 1)),
             four(P('C', 6), P('C', 7), P('C', 8), P('C', 9))}},
    TimPins{
        3, Field{12, 1}, {kTim4Default, four(P('D', 12), P('D', 13), P('D', 14), P('D', 15)), kNoPins(), kNoPins()}},
    TimPins{4, Field{0, 0}, {four(P('A', 0), P('A', 1), P('A', 2), P('A', 3)), kNoPins(), kNoPins(), kNoPins()}},
    TimPins{7, Field{0, 0}, {kTim8Pins, kNoPins(), kNoPins(), kNoPins()}},
};
// The outputs of the blocks the simulator keeps only registers for, at
// their inactive levels (RM0008, the datasheet's pinout): bxCAN's TX is
// recessive (high) on PA12, or PB9 / PD1 as CAN_REMAP (MAPR bits 13-14)
// puts it; SDIO's clock low, its command and data lines at the bus's idle
// high; FSMC's strobes and chip selects high (NOE, NWE, NE1..4, NBL0/1,
// NADV, NIORD, NREG, NIOWR), its clock, address and data lines low.
constexpr Field kCanRemap{13, 2};
constexpr std::array kCanTx = {P('A', 12), P('A', 12), P('B', 9), P('D', 1)};
struct IdlePin {
  wiring::Pin pin;
  bool high;
};
constexpr std::array kSdioPins = {IdlePin{P('C', 12), false}, IdlePin{P('D', 2), true},  IdlePin{P('C', 8), true},
                                  IdlePin{P('C', 9), true},   IdlePin{P('C', 10), true}, IdlePin{P('C', 11), true},
                                  IdlePin{P('B', 8), true},   IdlePin{P('B', 9), true},  IdlePin{P('C', 6), true},
                                  IdlePin{P('C', 7), true}};
constexpr auto kFsmcPins = [] {
  std::array<IdlePin, 56> a{};
  std::size_t n = 0;
  const auto add = [&](char port, std::initializer_list<int> pins, bool high) {
    for (const int pin : pins) a.at(n++) = IdlePin{P(port, pin), high};
  };
  add('D', {4, 5, 7}, true);                                          // NOE, NWE, NE1/NCE2
  add('G', {9, 10, 11, 12}, true);                                    // NE2/NCE3, NE3/NCE4_1, NCE4_2, NE4
  add('E', {0, 1}, true);                                             // NBL0, NBL1
  add('B', {7}, true);                                                // NADV
  add('F', {6, 7, 8}, true);                                          // NIORD, NREG, NIOWR
  add('D', {0, 1, 3, 8, 9, 10, 11, 12, 13, 14, 15}, false);           // D2, D3, CLK, D13..D15, A16..A18, D0, D1
  add('E', {2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, false);  // A23, A19..A22, D4..D12
  add('F', {0, 1, 2, 3, 4, 5, 12, 13, 14, 15}, false);                // A0..A9
  add('G', {0, 1, 2, 3, 4, 5, 13, 14}, false);                        // A10..A15, A24, A25
  if (n != a.size()) throw std::logic_error("FSMC pin count");
  return a;
}();
// USB: while its transceiver is powered (clocked, CNTR.PDWN clear) it takes
// DM (PA11) and DP (PA12) whatever their GPIO configuration; no host is on
// this board's connector, so both lines are low (SE0).
constexpr wiring::Pin kUsbDm = P('A', 11), kUsbDp = P('A', 12);
constexpr std::uint32_t kUsbCntr = 0x40, kUsbPdwn = bit(1);
// The blocks' outputs as claims on pins, a number each; when two blocks
// drive one pin the lower number goes first (the timers).
namespace source {
constexpr std::uint16_t timer(std::size_t t, std::size_t n) { return static_cast<std::uint16_t>(t * 8 + n); }
constexpr std::uint16_t serial(std::size_t i, std::size_t k) { return static_cast<std::uint16_t>(0x100 + i * 2 + k); }
constexpr std::uint16_t spi(std::size_t i, std::size_t line) {
  return static_cast<std::uint16_t>(0x200 + i * 4 + line);
}
constexpr std::uint16_t i2c(std::size_t i, std::size_t k) { return static_cast<std::uint16_t>(0x300 + i * 2 + k); }
constexpr std::uint16_t kCanTx = 0x400, kUsbDm = 0x401, kUsbDp = 0x402;
constexpr std::uint16_t sdio(std::size_t k) { return static_cast<std::uint16_t>(0x410 + k); }
constexpr std::uint16_t fsmc(std::size_t k) { return static_cast<std::uint16_t>(0x500 + k); }
constexpr std::uint16_t kTamper = 0x600;
}  // namespace source
using Drive = GpioPort::Drive;
// The DAC channels' output pins.
constexpr std::array kDacPins = {wiring::Pin{'A', 4}, wiring::Pin{'A', 5}};
constexpr double kVdd = 3.3;
// Outside voltages are kept for ports A..C, where the ADC pins are.
constexpr std::size_t kAnalogPorts = 3;
using AnalogIn = std::array<double, kAnalogPorts * 16>;
constexpr std::size_t analog_slot(const wiring::Pin& p) {
  return (static_cast<std::size_t>(p.port_index()) * 16) + static_cast<std::size_t>(p.pin);
}
}  // namespace

struct Devices::Impl final : WriteListener {
  Impl(Context& c, const DeviceOptions& o)
      : ctx(c),
        opts(o),
        analog_in(initial_analog(o)),
        rcc(c, o.crystal_present, [this] { clocks_changed(); }),
        flash(c),
        afio(c, "AFIO", afio::kBase, afio::kTable, Gate{Rcc::APB2ENR, bit(0)}),
        exti(c),
        ports(make_ports(c, std::make_index_sequence<kPorts.size()>{})),
        usarts(make_usarts(c, std::make_index_sequence<kUsartInstances.size()>{})),
        spis(make_spis(c, std::make_index_sequence<kSpiInstances.size()>{})),
        i2cs(make_i2cs(c, std::make_index_sequence<kI2cInstances.size()>{})),
        dma(c, kDmaInstances[0],
            Dma::Hooks{[this] { adc.sync(); },
                       [this] {
                         adc.replan();
                         route_serial_dma_requests();  // a channel enabled now serves a request already up
                       },
                       [this](std::uint32_t a) { return (a & ~3u) == Adc::kDrAddress && adc.steady(); }}),
        dma2(c, kDmaInstances[1], Dma::Hooks{{}, [this] { route_serial_dma_requests(); }, {}}),
        adc(
            c, dma, [this](int ch) { return adc_pin_volts(ch); }, o.temperature_c),
        dac(c),
        pwr(c),
        signature(c, "SIGNATURE", SystemMemory::kSignatureBase, sysmem::kSignature, &opts.uid),
        option_bytes(c, "OPTION BYTES", SystemMemory::kOptionBase, sysmem::kOptions, nullptr),
        crc(c),
        iwdg(c),
        wwdg(c),
        rtc(
            c, [this] { return rcc.rtc_clock_hz(); },
            [this] {
              // The alarm is a pulse on EXTI line 17.
              exti.line_input(kRtcAlarmLine, true);
              exti.line_input(kRtcAlarmLine, false);
            }),
        bkp(c, Bkp::Hooks{[this] { return rcc.rtc_clock_hz(); },
                          [this](bool on, bool high) {
                            claim(source::kTamper, kTamperPin, on ? Drive::kTakes : Drive::kNone, high);
                          },
                          [this](std::uint32_t cal) { rtc.set_calibration(cal); },
                          [this](bool on) { rtc.want_seconds(on); }}) {
    for (const Tim::Instance& s : kTimerInstances) timers.push_back(std::make_unique<Tim>(c, s));
    for (const present::Block& b : present::kBlocks) present_blocks.push_back(std::make_unique<PresentBlock>(c, b));
    usb_block = &present_block("USB");
    all = {&rcc, &flash, &afio, &exti};
    for (GpioPort& p : ports) all.push_back(&p);
    all.insert(all.end(), {&adc, &usart, &dma, &dac, &pwr, &signature, &option_bytes, &crc});
    for (std::size_t i = 1; i < usarts.size(); ++i) all.push_back(&usarts[i]);
    for (Spi& p : spis) all.push_back(&p);
    for (I2c& p : i2cs) all.push_back(&p);
    for (auto& b : present_blocks) all.push_back(b.get());
    for (auto& t : timers) all.push_back(t.get());
    all.insert(all.end(), {&iwdg, &wwdg, &rtc, &dma2, &bkp});
    for (std::size_t i = 0; i < all.size(); ++i) all[i]->set_event_index(static_cast<std::uint16_t>(i));
    rcc.listen(this);
    flash.listen(this);
    afio.listen(this);
    pwr.listen(this);
    usb_block->listen(this);
    rcc.on_backup_reset([this] {
      rtc.power_on();
      bkp.power_on();
    });
    rcc.on_rtc_clock([this] {
      rtc.clock_changed();
      bkp.clock_changed();
    });
    rtc.on_pulse([this](bool alarm) { bkp.rtc_pulse(alarm); });
    update_gates();
    for (GpioPort& p : ports) p.on_settled([this] { pins_settled(); });
    for (std::size_t i = 0; i < timers.size(); ++i) {
      timers[i]->on_outputs([this, i] { timer_pins(i); });
      timers[i]->on_trigger([this, i](Tim::Signal s) { timer_trigger(i, s); });
      timers[i]->on_trgo([this, i](bool level) { timer_trgo(i, level); });
      timers[i]->on_dma([this, i](int ch) { dma_unit(kTimerInstances[i].dma_controller).requests(ch, 1); });
    }
    for (Usart& u : usarts) u.on_dma_lines([this] { route_serial_dma_requests(); });
    dac.on_dma([this](int ch) { dma2.requests(Dac::kDma2Channels.at(static_cast<std::size_t>(ch)), 1); });
    dac.on_output([this](bool after) {
      if (!after) {
        adc.sync();  // conversions that already ended saw the old output
        return;
      }
      check_dac_routes();
      adc.input_changed();
    });
    wire_board();
    for (std::size_t i = 0; i < usarts.size(); ++i) route_serial(i);
    for (std::size_t i = 0; i < spis.size(); ++i) wire_spi(i);
    for (std::size_t i = 0; i < i2cs.size(); ++i) wire_i2c(i);
  }

  template <std::size_t... I>
  static std::array<I2c, sizeof...(I)> make_i2cs(Context& c, std::index_sequence<I...>) {
    return {I2c(c, kI2cInstances[I])...};
  }

  // ---- I2C buses: the pins (open-drain, pulled up by the board unless told
  // otherwise) and the parts, one addressed at a time
  [[nodiscard]] const pinmap::I2cPins& i2c_pins(std::size_t i) const {
    return pinmap::kI2c.at(i).at(afio.stored(afio::kTable.at("MAPR")));
  }
  bool i2c_usable(std::size_t i) {
    const std::string n(i2cs[i].name());
    if (!i2c_pullups) {
      if (!i2c_pullup_warned) ctx.record("warning", n + ": SCL and SDA cannot go high: no pull-ups on the bus", 0);
      i2c_pullup_warned = true;
      return false;
    }
    bool ok = true;
    const pinmap::I2cPins& p = i2c_pins(i);
    for (const auto& [pin, what] : {std::pair{p.scl, "SCL"}, std::pair{p.sda, "SDA"}})
      if (!find_port(pin.port)->clocked() || !find_port(pin.port)->is_af_output(pin.pin)) {
        warn_pin(pin, n + " " + what + " not on the bus: " + pin.name() +
                          " not an alternate-function open-drain output or GPIO" + pin.port + " unclocked");
        ok = false;
      }
    return ok;
  }
  void wire_i2c(std::size_t i) {
    i2cs.at(i).set_bus({[this, i] { return i2c_usable(i); },
                        [this, i](std::uint8_t addr, bool read) {
                          const std::string n(i2cs[i].name());
                          ctx.record("i2c_address", n, (addr << 1) | (read ? 1 : 0));
                          i2c_current.at(i) = nullptr;
                          if (!i2c_usable(i)) return false;
                          for (auto& a : i2c_parts)
                            if (a.first == i && a.second->address() == addr) {
                              i2c_current.at(i) = a.second.get();
                              return a.second->start(read, ctx.now());
                            }
                          return false;  // nobody there: the address is not acknowledged
                        },
                        [this, i](std::uint8_t b) {
                          ctx.record("i2c_write", i2cs[i].name(), b);
                          return i2c_current.at(i) != nullptr && i2c_current.at(i)->write(b, ctx.now());
                        },
                        [this, i](bool ack) -> std::uint8_t {
                          I2cPart* p = i2c_current.at(i);
                          const std::uint8_t b = p != nullptr ? p->read(ctx.now()) : 0xFF;
                          if (p != nullptr) p->read_acked(ack);
                          ctx.record("i2c_read", i2cs[i].name(), b);
                          return b;
                        },
                        [this, i] {
                          ctx.record("i2c_stop", i2cs[i].name(), 0);
                          if (i2c_current.at(i) != nullptr) i2c_current.at(i)->stop(ctx.now());
                          i2c_current.at(i) = nullptr;
                        },
                        [this] { route_serial_dma_requests(); }});
    // LAST: the receive channel's count is down to its last transfer.
    i2cs.at(i).set_dma_last_pending([this, i] {
      const int ch = kI2cInstances.at(i).dma_rx;
      return dma.stored(0x0C + 20u * static_cast<std::uint32_t>(ch - 1)) == 1;
    });
  }

  template <std::size_t... I>
  static std::array<Spi, sizeof...(I)> make_spis(Context& c, std::index_sequence<I...>) {
    return {Spi(c, kSpiInstances[I])...};
  }

  // ---- SPI buses: pins through AFIO, the parts on each bus
  struct SpiAttached {
    std::size_t bus;
    std::unique_ptr<SpiPart> part;
    std::optional<wiring::Pin> cs;
    bool selected = false;
  };
  [[nodiscard]] const pinmap::SpiPins& spi_pins(std::size_t i) const {
    return pinmap::kSpi.at(i).at(afio.stored(afio::kTable.at("MAPR")));
  }
  [[nodiscard]] bool spi_part_selected(std::size_t i) const {
    return std::any_of(spi_parts.begin(), spi_parts.end(),
                       [&](const SpiAttached& a) { return a.bus == i && a.selected; });
  }
  std::uint16_t spi_exchange(std::size_t i, std::uint16_t mosi, unsigned bits) {
    const pinmap::SpiPins& p = spi_pins(i);
    const std::string n(spis[i].name());
    const auto ones = static_cast<std::uint16_t>((1u << bits) - 1u);
    bool routed = true;
    for (const auto& [pin, what] : {std::pair{p.sck, "SCK"}, std::pair{p.mosi, "MOSI"}})
      if (!find_port(pin.port)->clocked() || !find_port(pin.port)->is_af_output(pin.pin)) {
        warn_pin(pin, n + " " + what + " not on the bus: " + pin.name() + " not an alternate-function output or GPIO" +
                          pin.port + " unclocked");
        routed = false;
      }
    ctx.record("spi_mosi", n, mosi);
    if (!routed) return ones;
    std::uint16_t miso = 0;
    for (unsigned k = 0; k < bits / 8; ++k) {
      const auto b = static_cast<std::uint8_t>(mosi >> (bits - 8 * (k + 1)));
      std::uint8_t out = 0xFF;  // released: the pull-up holds MISO high
      for (SpiAttached& a : spi_parts)
        if (a.bus == i && a.selected) out &= a.part->exchange(b, ctx.now());
      miso = static_cast<std::uint16_t>((miso << 8) | out);
    }
    ctx.record("spi_miso", n, miso);
    return miso;
  }
  void wire_spi(std::size_t i) {
    Spi& s = spis.at(i);
    s.set_bus({[this, i](std::uint16_t mosi, unsigned bits) { return spi_exchange(i, mosi, bits); },
               [this, i](Spi::Line l, bool high) {
                 const pinmap::SpiPins& p = spi_pins(i);
                 if (l == Spi::kMiso) {
                   // Only a selected part drives MISO; the pin shows its bits.
                   if (spi_part_selected(i))
                     port(p.miso.port)->set_external(p.miso.pin, high ? GpioPort::Ext::kHigh : GpioPort::Ext::kLow);
                   return;
                 }
                 const wiring::Pin& pin = l == Spi::kSck ? p.sck : l == Spi::kMosi ? p.mosi : p.nss;
                 claim(source::spi(i, l), pin, Drive::kDriving, high);
               },
               [this, i] {
                 const wiring::Pin& p = spi_pins(i).nss;
                 return !find_port(p.port)->input_bit(p.pin);
               },
               [this] { route_serial_dma_requests(); }});
  }
  // Chip selects follow their pins.
  void update_selects() {
    for (SpiAttached& a : spi_parts) {
      if (!a.cs) continue;
      const bool sel = !find_port(a.cs->port)->pad(a.cs->pin);
      if (sel == a.selected) continue;
      a.selected = sel;
      a.part->select(sel, ctx.now());
    }
  }

  template <std::size_t... I>
  static std::array<Usart, sizeof...(I)> make_usarts(Context& c, std::index_sequence<I...>) {
    return {Usart(c, kUsartInstances[I])...};
  }

  // A serial port's pins as AFIO's remap puts them; TX reaches the outside
  // through an alternate-function output, RX from a digital input.
  [[nodiscard]] const pinmap::SerialPins& serial_pins(std::size_t i) const {
    return pinmap::kSerial.at(i).at(afio.stored(afio::kTable.at("MAPR")));
  }
  void route_serial(std::size_t i) {
    Usart& u = usarts.at(i);
    const std::string n(u.name());
    u.set_routes({[this, i] {
                    const wiring::Pin& p = serial_pins(i).tx;
                    const GpioPort& g = *find_port(p.port);
                    return g.clocked() && usarts[i].clocked() && g.is_af_output(p.pin);
                  },
                  [this, i, n] {
                    const wiring::Pin& p = serial_pins(i).tx;
                    return n + " TX not on the wire: " + p.name() + " not an alternate-function output or GPIO" +
                           p.port + " unclocked";
                  }},
                 {[this, i] {
                    const wiring::Pin& p = serial_pins(i).rx;
                    const GpioPort& g = *find_port(p.port);
                    return g.clocked() && g.is_digital_input(p.pin);
                  },
                  [this, i, n] {
                    const wiring::Pin& p = serial_pins(i).rx;
                    return n + " RX did not reach the receiver: " + p.name() + " not an input or GPIO" + p.port +
                           " unclocked";
                  }});
    // USART1's frames are logged whole (the console's speed); the others
    // are drawn on their TX pin bit by bit.
    if (i != 0)
      u.on_tx_level([this, i](bool high) { claim(source::serial(i, 0), serial_pins(i).tx, Drive::kDriving, high); });
    if (serial_pins(i).rts != pinmap::kNoPin)
      u.on_rts_level([this, i](bool high) { claim(source::serial(i, 1), serial_pins(i).rts, Drive::kDriving, high); });
  }
  // nCTS is whatever level its pin's pad is at (USART1..3).
  void update_cts() {
    for (std::size_t i = 0; i < usarts.size(); ++i) {
      const wiring::Pin& p = serial_pins(i).cts;
      if (p != pinmap::kNoPin) usarts[i].set_cts(find_port(p.port)->pad(p.pin));
    }
  }

  template <std::size_t... I>
  Ports make_ports(Context& c, std::index_sequence<I...>) {
    return {GpioPort(c, kPorts[I].letter, kPorts[I].base, Gate{Rcc::APB2ENR, bit(kPorts[I].apb2_bit)},
                     [this](int pin, bool b) { pin_input(static_cast<unsigned>(kPorts[I].letter - 'A'), pin, b); })...};
  }

  [[nodiscard]] const std::vector<Model*>& models() const { return all; }

  // Writes to registers that steer other models.
  void written(Model& m, std::uint32_t offset, std::uint32_t old, std::uint32_t now) override {
    if (&m == &afio) {
      if (offset == afio::kTable.at("MAPR") && old != now) {
        claim_all(false);
        timer_inputs(false);
      }
      for (int line = 0; line < 16; ++line)
        if (afio::exticr_of_line(line) == offset && afio::port_field_of_line(line).get(old ^ now) != 0)
          route_line(line);
    } else if (&m == &flash) {
      check_flash();
    } else if (&m == &pwr) {
      backup_access();
    } else if (&m == usb_block) {
      if (offset == kUsbCntr) present_claims(true);
    } else if (offset == Rcc::AHBENR || offset == Rcc::APB2ENR || offset == Rcc::APB1ENR) {
      update_gates();
    } else if (offset == Rcc::APB2RSTR || offset == Rcc::APB1RSTR) {
      if (now & ~old) periph_reset(offset, now & ~old);
    }
  }

  // PWR_CR.DBP opens the whole backup domain for writes: RCC_BDCR, the RTC and BKP.
  void backup_access() {
    const bool on = pwr.backup_writable();
    rcc.set_backup_writable(on);
    rtc.set_backup_writable(on);
    bkp.set_backup_writable(on);
  }

  // Every gated model follows its RCC enable bit.
  void update_gates() {
    for (Model* m : models()) {
      const Gate& g = m->gate();
      m->set_clocked(g.always() || (rcc.stored(g.enable_reg) & g.bit) != 0);
    }
    if (usb_block != nullptr) present_claims(true);
  }

  // An LED is lit only while its pin's own driver pulls it low; a floating
  // or pulled input leaves it dark.
  [[nodiscard]] bool led_sinking(std::size_t i) const {
    const wiring::Pin& p = wiring::kLeds[i];
    return find_port(p.port)->sinking(p.pin);
  }
  void update_leds() {
    for (std::size_t i = 0; i < wiring::kLeds.size(); ++i) {
      const bool lit = led_sinking(i);
      if (lit == leds_lit[i]) continue;
      leds_lit[i] = lit;
      ctx.record("led", wiring::led_name(i), lit ? 1.0 : 0.0);
    }
  }

  Dma& dma_unit(int n) { return n == 2 ? dma2 : dma; }
  // Passes the raised DMA request lines of the serial interfaces (USART,
  // I2C, SPI; channels in their instance tables) to their DMA controllers.
  // Each transfer takes the flag down (DR written or read); TX may take two
  // in a row (shift register and TDR), so a few rounds settle it.
  void route_serial_dma_requests() {
    if (routing_serial_dma) return;
    routing_serial_dma = true;
    for (int guard = 0; guard < 4; ++guard) {
      bool any = false;
      for (const Usart& u : usarts) {
        const bool tx = u.instance().dma_tx != 0 && u.dma_tx_request();
        const bool rx = u.instance().dma_rx != 0 && u.dma_rx_request();
        if (tx) dma_unit(u.instance().dma_unit).requests(u.instance().dma_tx, 1);
        if (rx) dma_unit(u.instance().dma_unit).requests(u.instance().dma_rx, 1);
        any = any || tx || rx;
      }
      for (const I2c& p : i2cs) {
        const bool rx = p.dma_rx_request(), tx = p.dma_tx_request();
        if (rx) dma.requests(p.instance().dma_rx, 1);
        if (tx) dma.requests(p.instance().dma_tx, 1);
        any = any || tx || rx;
      }
      for (const Spi& p : spis) {
        const bool rx = p.dma_rx_request(), tx = p.dma_tx_request();
        if (rx) dma_unit(p.instance().dma_unit).requests(p.instance().dma_rx, 1);
        if (tx) dma_unit(p.instance().dma_unit).requests(p.instance().dma_tx, 1);
        any = any || tx || rx;
      }
      if (!any) break;
    }
    routing_serial_dma = false;
  }

  void pins_settled() {
    update_leds();
    update_selects();
    update_cts();
    check_dac_routes();
    pwr.wkup_pin(find_port('A')->external(0) == GpioPort::Ext::kHigh);
    bkp.tamper_pin(find_port(kTamperPin.port)->external(kTamperPin.pin) == GpioPort::Ext::kHigh);
  }

  static AnalogIn initial_analog(const DeviceOptions& o) {
    AnalogIn a{};
    a[analog_slot(wiring::kAnalogIn)] = o.adc_volts;
    for (const AnalogLevel& l : o.analog) a.at(analog_slot(checked_analog_pin(l.port, l.pin))) = l.volts;
    return a;
  }
  // A pin the outside may hold at a voltage: one with an ADC channel that
  // the board leaves free.
  static wiring::Pin checked_analog_pin(char port, int pin) {
    const wiring::Pin p{static_cast<char>(port >= 'a' && port <= 'z' ? port - 'a' + 'A' : port), pin};
    bool adc = false;
    for (const wiring::Pin& a : kAdcPins) adc |= a == p;
    const std::string name = p.name();
    if (!adc) throw std::invalid_argument(name + " has no ADC channel (analog pins: PA0-PA7, PB0, PB1, PC0-PC5)");
    for (std::size_t i = 0; i < wiring::kKeys.size(); ++i)
      if (wiring::kKeys[i] == p)
        throw std::invalid_argument(name + " carries KEY" + std::to_string(i + 1) + " on this board");
    for (std::size_t i = 0; i < wiring::kLeds.size(); ++i)
      if (wiring::kLeds[i] == p)
        throw std::invalid_argument(name + " carries " + std::string(wiring::led_name(i)) + " on this board");
    return p;
  }

  // One warning per pin whose routing keeps a block from it.
  void warn_pin(const wiring::Pin& p, const std::string& what) {
    auto& bits = warned_pins.at(static_cast<std::size_t>(p.port_index()));
    if ((bits >> p.pin) & 1u) return;
    bits = static_cast<std::uint16_t>(bits | (1u << p.pin));
    ctx.record("warning", what, 0);
  }

  // A DAC channel reaches its pin unless the pin is a digital output: the
  // port's output driver then holds the pad and the DAC's level is lost.
  [[nodiscard]] bool dac_drives(int ch) const {
    const wiring::Pin& p = kDacPins.at(static_cast<std::size_t>(ch));
    return dac.enabled(ch) && !find_port(p.port)->is_output(p.pin);
  }
  void check_dac_routes() {
    for (int ch = 0; ch < 2; ++ch) {
      const wiring::Pin& p = kDacPins.at(static_cast<std::size_t>(ch));
      if (dac.enabled(ch) && find_port(p.port)->is_output(p.pin))
        warn_pin(p, "DAC" + std::to_string(ch + 1) + " cannot drive " + p.name() + ": it is a digital output");
    }
  }

  // What the pad of an analog-capable pin is at, in volts: its own output
  // driver first, then the DAC, then whatever the outside connects.
  [[nodiscard]] double pin_volts(const wiring::Pin& p) const {
    const GpioPort& g = *find_port(p.port);
    if (g.is_output(p.pin)) return g.pad(p.pin) ? kVdd : 0.0;
    for (int ch = 0; ch < 2; ++ch)
      if (kDacPins[static_cast<std::size_t>(ch)] == p && dac_drives(ch)) return dac.output_volts(ch);
    switch (g.external(p.pin)) {
      case GpioPort::Ext::kHigh: return kVdd;
      case GpioPort::Ext::kLow:
      case GpioPort::Ext::kPullDown: return 0.0;
      case GpioPort::Ext::kFloat: break;
    }
    return p.port_index() < static_cast<int>(kAnalogPorts) ? analog_in[analog_slot(p)] : 0.0;
  }
  double adc_pin_volts(int ch) {
    const wiring::Pin& p = kAdcPins.at(static_cast<std::size_t>(ch));
    // The converter reads the pad whatever the mode, but only analog mode
    // keeps the digital stage off it, as the manual asks.
    if (!find_port(p.port)->is_analog(p.pin))
      warn_pin(p, "ADC1 channel " + std::to_string(ch) + " reads " + p.name() + ", which is not in analog mode");
    return pin_volts(p);
  }

  void wire_board() {
    // Keys pull down when released, the terminal idles RX high.
    for (const wiring::Pin& key : wiring::kKeys) port(key.port)->init_external(key.pin, GpioPort::Ext::kPullDown);
    port(wiring::kConsoleRx.port)->init_external(wiring::kConsoleRx.pin, GpioPort::Ext::kHigh);
    claim_all(true);
    exti.init_inputs(line_levels());
  }

  // ---- alternate-function outputs: every block's claims on its pins,
  // through the one path the ports weigh them by
  void claim(std::uint16_t src, const wiring::Pin& p, Drive d, bool high, bool settle = true) {
    const bool somewhere = p.pin >= 0 && d != Drive::kNone;
    for (std::size_t i = 0; i < kPorts.size(); ++i)
      if (!somewhere || kPorts[i].letter != p.port) ports[i].claim(src, 0, Drive::kNone, false, settle);
    if (somewhere) port(p.port)->claim(src, p.pin, d, high, settle);
  }
  [[nodiscard]] const GpioPort::Claim* claim_of(std::uint16_t src) const {
    for (const GpioPort& g : ports)
      if (const GpioPort::Claim* c = g.claim_of(src)) return c;
    return nullptr;
  }
  // Every block on the pins AFIO's present remap gives it. fresh: the
  // blocks were just reset, so at their inactive levels (a serial port's TX
  // at the mark, SPI's lines low, as CPOL 0 has them); else each keeps what
  // it last reported, on its new pin.
  void claim_all(bool fresh) {
    const auto keep = [&](std::uint16_t src, const wiring::Pin& p, Drive d, bool high) {
      if (const GpioPort::Claim* c = claim_of(src); c != nullptr && !fresh) {
        d = c->drive;
        high = c->high;
      }
      claim(src, p, d, high, false);
    };
    for (std::size_t i = 0; i < usarts.size(); ++i) {
      keep(source::serial(i, 0), serial_pins(i).tx, Drive::kIdle, true);
      keep(source::serial(i, 1), serial_pins(i).rts, Drive::kIdle, false);
    }
    for (std::size_t i = 0; i < spis.size(); ++i) {
      const pinmap::SpiPins& p = spi_pins(i);
      keep(source::spi(i, Spi::kSck), p.sck, Drive::kIdle, false);
      keep(source::spi(i, Spi::kMosi), p.mosi, Drive::kIdle, false);
      keep(source::spi(i, Spi::kNss), p.nss, Drive::kIdle, false);
    }
    for (std::size_t i = 0; i < i2cs.size(); ++i) {
      claim(source::i2c(i, 0), i2c_pins(i).scl, Drive::kReleased, true, false);
      claim(source::i2c(i, 1), i2c_pins(i).sda, Drive::kReleased, true, false);
    }
    for (const TimPins& tp : kTimPins) claim_timer(tp, false);
    present_claims(false);
    for (GpioPort& g : ports) g.settle_claims();
  }
  // A timer's outputs where AFIO puts them: driven, or a channel not
  // running (low).
  void claim_timer(const TimPins& tp, bool settle) {
    const auto& pins = tp.pins.at(tp.remap.get(afio.stored(afio::kTable.at("MAPR"))));
    for (std::size_t n = 0; n < pins.size(); ++n) {
      const Tim::Output o = timers[tp.timer]->output(static_cast<int>(n));
      claim(source::timer(tp.timer, n), pins[n], o.driven ? Drive::kDriving : Drive::kIdle, o.driven && o.high, settle);
    }
  }
  // The blocks kept only as registers: their pins at their inactive levels
  // while they are clocked.
  PresentBlock& present_block(std::string_view name) {
    for (auto& b : present_blocks)
      if (b->name() == name) return *b;
    throw std::logic_error("no present-only block " + std::string(name));
  }
  void present_claims(bool settle) {
    const bool can = present_block("CAN").clocked(), sdio = present_block("SDIO").clocked(),
               fsmc = present_block("FSMC").clocked();
    const bool usb = usb_block->clocked() && (usb_block->stored(kUsbCntr) & kUsbPdwn) == 0;
    const wiring::Pin can_tx = kCanTx.at(kCanRemap.get(afio.stored(afio::kTable.at("MAPR"))));
    claim(source::kCanTx, can_tx, can ? Drive::kIdle : Drive::kNone, true, settle);
    claim(source::kUsbDm, kUsbDm, usb ? Drive::kTakes : Drive::kNone, false, settle);
    claim(source::kUsbDp, kUsbDp, usb ? Drive::kTakes : Drive::kNone, false, settle);
    for (std::size_t k = 0; k < kSdioPins.size(); ++k)
      claim(source::sdio(k), kSdioPins[k].pin, sdio ? Drive::kIdle : Drive::kNone, kSdioPins[k].high, settle);
    for (std::size_t k = 0; k < kFsmcPins.size(); ++k)
      claim(source::fsmc(k), kFsmcPins[k].pin, fsmc ? Drive::kIdle : Drive::kNone, kFsmcPins[k].high, settle);
  }
  // A timer's outputs changed: the pins they may reach now.
  void timer_pins(std::size_t timer) {
    for (const TimPins& tp : kTimPins)
      if (tp.timer == timer) claim_timer(tp, true);
  }
  // ADC1's regular external triggers from the timers (CR2.EXTSEL): TIM1
  // CC1..CC3, TIM2 CC2, TIM3 TRGO, TIM4 CC4, and TIM8 TRGO in place of
  // EXTI line 11 when AFIO_MAPR.ADC1_ETRGREG_REMAP is set.
  void timer_trigger(std::size_t timer, Tim::Signal s) {
    struct Source {
      std::size_t timer;
      Tim::Signal signal;
      std::uint32_t extsel;
    };
    static constexpr std::array kSources = {Source{0, Tim::kCc1, 0}, Source{0, Tim::kCc2, 1},  Source{0, Tim::kCc3, 2},
                                            Source{1, Tim::kCc2, 3}, Source{2, Tim::kTrgo, 4}, Source{3, Tim::kCc4, 5},
                                            Source{7, Tim::kTrgo, 6}};
    for (const Source& src : kSources)
      if (src.timer == timer && src.signal == s) {
        if (src.extsel == 6 && (afio.stored(afio::kTable.at("MAPR")) & kAdc1EtrgregRemap) == 0) continue;
        adc.external_trigger(src.extsel);
      }
  }
  // A timer's TRGO: the ITR inputs of the timers it is wired to, and the
  // DAC's trigger selections (TSEL 0..5: TIM6, TIM8, TIM7, TIM5, TIM2, TIM4).
  void timer_trgo(std::size_t timer, bool level) {
    for (std::size_t j = 0; j < timers.size(); ++j)
      for (std::size_t x = 0; x < 4; ++x)
        if (kTimerInstances[j].itr[x] == static_cast<int>(timer)) timers[j]->itr(static_cast<int>(x), level);
    static constexpr std::array<std::size_t, 6> kDacSources = {5, 7, 6, 4, 1, 3};
    for (std::size_t t = 0; t < kDacSources.size(); ++t)
      if (level && kDacSources[t] == timer) dac.external_trigger(static_cast<std::uint32_t>(t));
  }
  // The levels of the timers' channel pins (CH1..CH4 where AFIO puts them):
  // taken as edges, or after a reset as they are.
  void timer_inputs(bool seed) {
    const std::uint32_t mapr = afio.stored(afio::kTable.at("MAPR"));
    for (const TimPins& tp : kTimPins) {
      const auto& pins = tp.pins.at(tp.remap.get(mapr));
      std::uint8_t levels = 0;
      for (std::size_t n = 0; n < 4; ++n)
        if (pins[n].pin >= 0 && find_port(pins[n].port)->input_bit(pins[n].pin))
          levels = static_cast<std::uint8_t>(levels | (1u << n));
      Tim& t = *timers[tp.timer];
      if (seed) t.seed_inputs(levels);
      for (std::size_t n = 0; n < 4 && !seed; ++n) t.input(static_cast<int>(n), ((levels >> n) & 1u) != 0);
    }
    for (const std::size_t t : {std::size_t{0}, std::size_t{7}}) {
      const wiring::Pin b = bkin_pin(t);
      timers[t]->break_input(find_port(b.port)->input_bit(b.pin));
    }
    for (std::size_t t = 0; t < timers.size(); ++t)
      if (const wiring::Pin e = etr_pin(t); e.pin >= 0) timers[t]->etr_input(find_port(e.port)->input_bit(e.pin), seed);
  }
  // The external trigger inputs: TIM1_ETR on PA12 (PE7 fully remapped),
  // TIM2's on PA0 (PA15 with TIM2_REMAP[0]), TIM3's on PD2, TIM4's on PE0,
  // TIM8's on PA0; TIM5, TIM6 and TIM7 have none.
  [[nodiscard]] wiring::Pin etr_pin(std::size_t timer) const {
    const std::uint32_t mapr = afio.stored(afio::kTable.at("MAPR"));
    switch (timer) {
      case 0: return kTimPins[0].remap.get(mapr) == 3 ? P('E', 7) : P('A', 12);
      case 1: return (kTimPins[1].remap.get(mapr) & 1u) != 0 ? P('A', 15) : P('A', 0);
      case 2: return P('D', 2);
      case 3: return P('E', 0);
      case 7: return P('A', 0);
      default: return kNoPin;
    }
  }
  // The break inputs: TIM1's BKIN on PB12, PA6 (partial remap) or PE15
  // (full), TIM8's on PA6.
  [[nodiscard]] wiring::Pin bkin_pin(std::size_t timer) const {
    if (timer == 7) return P('A', 6);
    static constexpr std::array kTim1 = {P('B', 12), P('A', 6), P('B', 12), P('E', 15)};
    return kTim1.at(kTimPins[0].remap.get(afio.stored(afio::kTable.at("MAPR"))));
  }
  void timer_pin_input(unsigned port, int pin, bool level) {
    const wiring::Pin p{static_cast<char>('A' + port), pin};
    for (const std::size_t t : {std::size_t{0}, std::size_t{7}})
      if (bkin_pin(t) == p) timers[t]->break_input(level);
    for (std::size_t t = 0; t < timers.size(); ++t)
      if (etr_pin(t) == p) timers[t]->etr_input(level);
    const std::uint32_t mapr = afio.stored(afio::kTable.at("MAPR"));
    for (const TimPins& tp : kTimPins) {
      const auto& pins = tp.pins.at(tp.remap.get(mapr));
      for (std::size_t n = 0; n < 4; ++n)
        if (pins[n] == p) timers[tp.timer]->input(static_cast<int>(n), level);
    }
  }
  [[nodiscard]] unsigned port_of_line(int line) const {
    return afio::port_field_of_line(line).get(afio.stored(afio::exticr_of_line(line)));
  }
  [[nodiscard]] bool port_input(unsigned port, int pin) const {
    const GpioPort* p = find_port(static_cast<char>('A' + port));
    return p != nullptr && p->input_bit(pin);  // a port not on this board model reads 0
  }
  [[nodiscard]] std::uint32_t line_levels() const {
    std::uint32_t v = 0;
    for (int line = 0; line < 16; ++line)
      if (port_input(port_of_line(line), line)) v |= 1u << line;
    return v;
  }
  void pin_input(unsigned port, int pin, bool level) {
    timer_pin_input(port, pin, level);
    if (port_of_line(pin) != port) return;
    exti.line_input(pin, level);
    // The DAC's trigger on EXTI line 9 (TSEL 6) takes the edge the line is set to detect.
    constexpr int kDacLine = 9;
    constexpr std::uint32_t RTSR = 0x08, FTSR = 0x0C;
    if (pin == kDacLine && ((exti.stored(level ? RTSR : FTSR) >> kDacLine) & 1u) != 0) dac.external_trigger(6);
    // ADC1's regular trigger on EXTI line 11 (EXTSEL 6) likewise, unless
    // AFIO_MAPR.ADC1_ETRGREG_REMAP gives that selection to TIM8's TRGO.
    constexpr int kAdcLine = 11;
    if (pin == kAdcLine && ((exti.stored(level ? RTSR : FTSR) >> kAdcLine) & 1u) != 0 &&
        (afio.stored(afio::kTable.at("MAPR")) & kAdc1EtrgregRemap) == 0)
      adc.external_trigger(6);
  }
  void route_line(int line) { exti.line_input(line, port_input(port_of_line(line), line)); }
  void reset_afio() {
    // Lines routed elsewhere come back to port A: their input may change.
    std::uint32_t routed = 0;
    for (int line = 0; line < 16; ++line)
      if (port_of_line(line) != 0) routed |= 1u << line;
    afio.reset();
    for (int line = 0; line < 16; ++line)
      if ((routed >> line) & 1u) route_line(line);
  }

  void clocks_changed() {
    for (auto& t : timers) t->clocks_changed();
    wwdg.clocks_changed();
    adc.clocks_changed();
    for (Usart& u : usarts) u.clocks_changed();
    check_flash();
  }
  void check_flash() {
    // Wait states the flash needs: 0 up to 24 MHz, 1 up to 48 MHz, 2 above.
    const std::uint32_t sys = rcc.clocks().sysclk;
    const unsigned need = sys > 48'000'000 ? 2u : sys > 24'000'000 ? 1u : 0u;
    const bool low = flash.latency() < need;
    if (low && !flash_warned) ctx.record("warning", "FLASH latency too low for SYSCLK", flash.latency());
    flash_warned = low;
    // Half-cycle access only with SYSCLK at 8 MHz or less straight from
    // HSI or HSE, and HCLK undivided.
    const bool bad_half = flash.half_cycle() && (sys > 8'000'000 || rcc.clocks().hclk != sys);
    if (bad_half && !half_cycle_warned)
      ctx.record("warning", "FLASH half-cycle access above 8 MHz or with HCLK divided", sys);
    half_cycle_warned = bad_half;
  }
  void periph_reset(std::uint32_t reg, std::uint32_t bits) {
    if (reg == Rcc::APB2RSTR) {
      if (bits & bit(0)) reset_afio();
      for (std::size_t i = 0; i < kPorts.size(); ++i)
        if (bits & bit(kPorts[i].apb2_bit)) ports[i].reset();
      if (bits & bit(9)) adc.reset();
    } else if (bits & bit(29)) {
      dac.reset();
    }
    // The reset bit of a block sits where its enable bit does (the backup
    // domain is untouched: its interface reset clears no backup register).
    const std::uint32_t enable = reg == Rcc::APB2RSTR ? Rcc::APB2ENR : Rcc::APB1ENR;
    for (Usart& u : usarts)
      if (u.gate().enable_reg == enable && (bits & u.gate().bit) != 0) u.reset();
    for (Spi& p : spis)
      if (p.gate().enable_reg == enable && (bits & p.gate().bit) != 0) p.reset();
    for (I2c& p : i2cs)
      if (p.gate().enable_reg == enable && (bits & p.gate().bit) != 0) p.reset();
    for (auto& b : present_blocks)
      if (b->gate().enable_reg == enable && (bits & b->gate().bit) != 0) b->reset();
    for (auto& t : timers)
      if (t->gate().enable_reg == enable && (bits & t->gate().bit) != 0) t->reset();
    if (enable == wwdg.gate().enable_reg && (bits & wwdg.gate().bit) != 0) wwdg.reset();
  }
  // The models after the RCC, PWR, FLASH, EXTI and AFIO, for a system or
  // power reset (time and the outside world go on).
  void reset_rest() {
    for (GpioPort& p : ports) p.reset();
    for (Usart& u : usarts) u.reset();
    for (Spi& p : spis) p.reset();
    for (I2c& p : i2cs) p.reset();
    dma.reset();
    dma2.reset();
    adc.reset();
    dac.reset();
    crc.reset();
    for (auto& t : timers) t->reset();
    iwdg.reset();
    wwdg.reset();
    rtc.reset();
    bkp.reset();
    for (auto& b : present_blocks) b->reset();
    claim_all(true);
    exti.init_inputs(line_levels());
    timer_inputs(true);
  }
  GpioPort* port(char p) { return const_cast<GpioPort*>(find_port(p)); }
  [[nodiscard]] const GpioPort* find_port(char p) const {
    const char letter = static_cast<char>(p >= 'a' && p <= 'z' ? p - 'a' + 'A' : p);
    for (std::size_t i = 0; i < kPorts.size(); ++i)
      if (kPorts[i].letter == letter) return &ports[i];
    return nullptr;
  }
  // Which reset: power-on, system (with its cause flags), or the power
  // reset that ends Standby.
  enum class ResetKind : std::uint8_t { kPowerOn, kSystem, kStandby };
  void reset_common(ResetKind kind, std::uint32_t cause_flags = 0) {
    power = Power::kRun;
    // RCC first: the others read the reset clock tree.
    if (kind == ResetKind::kPowerOn) rcc.power_on();
    else if (kind == ResetKind::kStandby) rcc.power_reset();
    else rcc.system_reset(cause_flags);
    pwr.reset();
    backup_access();
    update_gates();
    flash.reset();
    flash_warned = false;
    half_cycle_warned = false;
    exti.reset();
    reset_afio();
  }

  // In Stop and Standby the models' clocks are off: their events do not
  // happen. Their timers stay armed: leaving Stop moves them on by the
  // time stopped, leaving Standby resets the models.
  enum class Power : std::uint8_t { kRun, kStop, kStandby };
  Power power = Power::kRun;
  Picos stop_since = 0;
  std::uint64_t standby_mark = 0;    // PWR wake-up events when Standby began
  bool standby_wuf = false;          // WUF already set when Standby began
  std::uint64_t standby_alarms = 0;  // RTC alarms when Standby began

  Context& ctx;
  DeviceOptions opts;
  AnalogIn analog_in;  // volts the outside holds on analog pins
  bool flash_warned = false, half_cycle_warned = false;
  bool routing_serial_dma = false;
  std::array<bool, wiring::kLeds.size()> leds_lit{};       // as last recorded
  std::array<std::uint16_t, kPorts.size()> warned_pins{};  // misrouted pins already reported
  Rcc rcc;
  Flash flash;
  Model afio;
  Exti exti;
  Ports ports;
  std::array<Usart, kUsartInstances.size()> usarts;
  Usart& usart = usarts[0];  // the console's
  std::array<Spi, kSpiInstances.size()> spis;
  std::vector<SpiAttached> spi_parts;
  std::array<I2c, kI2cInstances.size()> i2cs;
  std::vector<std::pair<std::size_t, std::unique_ptr<I2cPart>>> i2c_parts;
  std::array<I2cPart*, kI2cInstances.size()> i2c_current{};
  bool i2c_pullups = true, i2c_pullup_warned = false;
  Dma dma;
  Dma dma2;
  Adc adc;
  Dac dac;
  Pwr pwr;
  SystemMemory signature, option_bytes;
  Crc crc;
  std::vector<std::unique_ptr<Tim>> timers;  // as kTimerInstances lists them
  Iwdg iwdg;
  Wwdg wwdg;
  Rtc rtc;
  Bkp bkp;
  std::vector<std::unique_ptr<PresentBlock>> present_blocks;
  PresentBlock* usb_block = nullptr;  // its CNTR powers the transceiver that takes PA11 and PA12
  // Every model; a model's place here names its events.
  std::vector<Model*> all;
};

Devices::Devices(Context& ctx, const DeviceOptions& opts) : impl_(std::make_unique<Impl>(ctx, opts)) {}
Devices::~Devices() = default;

std::vector<Peripheral*> Devices::peripherals() {
  const auto& models = impl_->models();
  return {models.begin(), models.end()};
}

void Devices::fire(EventTarget target) {
  Impl& d = *impl_;
  const auto& all = d.models();
  if (target.model >= all.size()) return;
  // LSI and LSE run on in Stop and Standby (and the IWDG, the RTC and the
  // backup domain's pin output with them); every other clock is off.
  const Peripheral* m = all[target.model];
  if (d.power != Impl::Power::kRun && m != &d.rcc && m != &d.iwdg && m != &d.rtc && m != &d.bkp) return;
  all[target.model]->on_event(target.action);
}

bool Devices::standby_selected() const { return impl_->pwr.standby_selected(); }
bool Devices::stop_low_power_regulator() const { return impl_->pwr.low_power_regulator(); }

void Devices::enter_stop() {
  Impl& d = *impl_;
  d.adc.sync();  // conversions and transfers that ended before the clocks stopped
  d.dma.catch_up();
  d.dma2.catch_up();
  d.power = Impl::Power::kStop;
  d.stop_since = d.ctx.now();
  d.rcc.enter_stop();
}

void Devices::leave_stop() {
  Impl& d = *impl_;
  d.power = Impl::Power::kRun;
  // Each model goes on from where its clock stopped: whatever it had under
  // way ends that much later. The RCC's LSI and LSE ran on.
  const Picos since = d.stop_since, held_for = d.ctx.now() - since;
  for (Model* m : d.models())
    if (m != &d.rcc) m->clock_held(since, held_for);
}

void Devices::enter_standby() {
  Impl& d = *impl_;
  d.power = Impl::Power::kStandby;
  d.standby_mark = d.pwr.wakeup_events();
  d.standby_alarms = d.rtc.alarms();
  d.standby_wuf = (d.pwr.stored(Pwr::CSR) & Pwr::WUF) != 0;
}

bool Devices::standby_wakeup() const {
  const Impl& d = *impl_;
  return d.power == Impl::Power::kStandby &&
         (d.standby_wuf || d.pwr.wakeup_events() != d.standby_mark || d.rtc.alarms() != d.standby_alarms);
}

void Devices::leave_standby() {
  Impl& d = *impl_;
  std::uint32_t csr = d.pwr.stored(Pwr::CSR);
  // The RTC alarm is a wake-up event as WKUP is: it sets WUF too.
  if (d.rtc.alarms() != d.standby_alarms) csr |= Pwr::WUF;
  d.reset_common(Impl::ResetKind::kStandby);
  d.pwr.standby_woken(csr);
  d.reset_rest();
}

std::vector<std::any> Devices::save() const {
  std::vector<std::any> s;
  for (const Model* m : impl_->models()) s.push_back(m->save());
  codec::enroll<std::tuple<AnalogIn, bool, bool, decltype(impl_->leds_lit), decltype(impl_->warned_pins)>>();
  s.emplace_back(
      std::tuple{impl_->analog_in, impl_->flash_warned, impl_->half_cycle_warned, impl_->leds_lit, impl_->warned_pins});
  codec::enroll<std::tuple<Impl::Power, Picos, std::uint64_t, bool, std::uint64_t>>();
  s.emplace_back(
      std::tuple{impl_->power, impl_->stop_since, impl_->standby_mark, impl_->standby_wuf, impl_->standby_alarms});
  // The parts on the buses, one value each: their contents go back with a reverse step.
  codec::enroll<std::tuple<bool, std::any>>();
  for (const auto& a : impl_->spi_parts) s.emplace_back(std::tuple{a.selected, a.part->save()});
  for (const auto& [bus, part] : impl_->i2c_parts) s.push_back(part->save());
  return s;
}

void Devices::restore(const std::vector<std::any>& state) {
  const auto& all = impl_->models();
  if (state.size() != all.size() + 2 + impl_->spi_parts.size() + impl_->i2c_parts.size())
    throw std::invalid_argument("device state of another board (or of other parts on its buses)");
  for (std::size_t i = 0; i < all.size(); ++i) all[i]->restore(state[i]);
  Impl& d = *impl_;
  std::tie(d.analog_in, d.flash_warned, d.half_cycle_warned, d.leds_lit, d.warned_pins) =
      std::any_cast<const std::tuple<AnalogIn, bool, bool, decltype(d.leds_lit), decltype(d.warned_pins)>&>(
          state[all.size()]);
  std::tie(d.power, d.stop_since, d.standby_mark, d.standby_wuf, d.standby_alarms) =
      std::any_cast<const std::tuple<Impl::Power, Picos, std::uint64_t, bool, std::uint64_t>&>(state[all.size() + 1]);
  std::size_t n = all.size() + 2;
  for (auto& a : d.spi_parts) {
    const auto& [selected, part] = std::any_cast<const std::tuple<bool, std::any>&>(state[n++]);
    a.selected = selected;
    a.part->restore(part);
  }
  for (auto& [bus, part] : d.i2c_parts) part->restore(state[n++]);
}

Peripheral* Devices::find(std::string_view name) {
  for (Peripheral* p : peripherals())
    if (p->name() == name) return p;
  return nullptr;
}

void Devices::reset() {
  Impl& d = *impl_;
  d.analog_in = Impl::initial_analog(d.opts);
  d.warned_pins.fill(0);
  d.reset_common(Impl::ResetKind::kPowerOn);
  for (GpioPort& p : d.ports) p.power_on();
  d.leds_lit.fill(false);  // silently: the histories start again
  for (Usart& u : d.usarts) u.power_on();
  for (Spi& p : d.spis) p.reset();
  for (I2c& p : d.i2cs) p.reset();
  d.dma.reset();
  d.dma2.reset();
  d.adc.reset();
  d.dac.power_on();
  d.crc.reset();
  for (auto& t : d.timers) t->reset();
  d.iwdg.reset();
  d.wwdg.reset();
  d.rtc.power_on();
  d.bkp.power_on();
  for (auto& b : d.present_blocks) b->power_on();
  d.wire_board();
  for (auto& a : d.spi_parts) {
    if (a.cs) d.port(a.cs->port)->init_external(a.cs->pin, GpioPort::Ext::kHigh);
    a.selected = !a.cs;
  }
  d.pwr.wkup_pin(false);  // the key on PA0 is released
  d.timer_inputs(true);
}

void Devices::system_reset(ResetCause cause) {
  Impl& d = *impl_;
  // NRST is driven low by every internal reset source too, so PINRSTF joins.
  std::uint32_t flags = Rcc::PINRSTF;
  switch (cause) {
    case ResetCause::kSoftware: flags |= Rcc::SFTRSTF; break;
    case ResetCause::kIndependentWatchdog: flags |= Rcc::IWDGRSTF; break;
    case ResetCause::kWindowWatchdog: flags |= Rcc::WWDGRSTF; break;
    case ResetCause::kLowPower: flags |= Rcc::LPWRRSTF; break;
    case ResetCause::kPin: break;
  }
  d.reset_common(Impl::ResetKind::kSystem, flags);
  d.reset_rest();
}

void Devices::drive_pin(char port, int pin, bool high) {
  if (GpioPort* g = impl_->port(port); g != nullptr && pin >= 0 && pin < 16)
    g->set_external(pin, high ? GpioPort::Ext::kHigh : GpioPort::Ext::kLow);
}

bool Devices::pin_level(char port, int pin) const {
  GpioPort* g = impl_->port(port);
  return g != nullptr && pin >= 0 && pin < 16 && g->pad(pin);
}

bool Devices::pin_sinking(char port, int pin) const {
  GpioPort* g = impl_->port(port);
  return g != nullptr && pin >= 0 && pin < 16 && g->sinking(pin);
}

void Devices::set_adc_volts(double volts) { set_analog(wiring::kAnalogIn.port, wiring::kAnalogIn.pin, volts); }

double Devices::adc_volts() const { return impl_->analog_in[analog_slot(wiring::kAnalogIn)]; }

void Devices::set_analog(char port, int pin, double volts) {
  const wiring::Pin p = Impl::checked_analog_pin(port, pin);
  impl_->adc.sync();  // conversions that already ended saw the old input
  impl_->analog_in[analog_slot(p)] = volts;
  impl_->ctx.record("adc_in", p.name(), volts);
  impl_->adc.input_changed();
}

std::pair<char, int> Devices::analog_pin(std::string_view name) {
  const auto bad = [&] {
    return std::invalid_argument("'" + std::string(name) + "' is not a pin name such as PA0 or PC1");
  };
  if (name.size() < 3 || name.size() > 4 || (name[0] != 'P' && name[0] != 'p')) throw bad();
  int n = 0;
  for (char c : name.substr(2)) {
    if (c < '0' || c > '9') throw bad();
    n = n * 10 + (c - '0');
  }
  const wiring::Pin p = Impl::checked_analog_pin(name[1], n);
  return {p.port, p.pin};
}

double Devices::analog(char port, int pin) const {
  return impl_->analog_in.at(analog_slot(Impl::checked_analog_pin(port, pin)));
}

void Devices::set_temperature(double celsius) {
  impl_->adc.set_temperature(celsius);
  set_part_temperature(celsius);  // the board's sensors sit in the same air
}
double Devices::temperature() const { return impl_->adc.temperature(); }

double Devices::dac_output_volts(int channel) const {
  if (channel != 1 && channel != 2) throw std::invalid_argument("no DAC channel " + std::to_string(channel));
  return impl_->dac_drives(channel - 1) ? impl_->dac.output_volts(channel - 1) : 0.0;
}
std::uint16_t Devices::adc_code_for(double volts) { return Adc::code_for(volts); }

std::uint16_t Devices::dac_code() const { return impl_->dac.dor(wiring::kAnalogOutChannel); }

double Devices::dac_volts() const { return dac_output_volts(wiring::kAnalogOutChannel + 1); }

void Devices::terminal_send(std::span<const std::uint8_t> bytes) { impl_->usart.terminal_send(bytes); }
const std::vector<TerminalByte>& Devices::terminal_received() const { return impl_->usart.received(); }
const std::vector<TerminalByte>& Devices::terminal_sent() const { return impl_->usart.sent(); }
std::uint64_t Devices::lost_tx_chars() const { return impl_->usart.lost_tx(); }
std::uint64_t Devices::rx_overruns() const { return impl_->usart.overruns(); }
std::uint64_t Devices::rx_dropped() const { return impl_->usart.rx_dropped(); }
bool Devices::baud_mismatch() const { return impl_->usart.baud_mismatch(); }

}  // namespace vbsim

namespace vbsim {
namespace {
std::size_t serial_index(std::string_view port) {
  for (std::size_t i = 0; i < dev::kUsartInstances.size(); ++i)
    if (dev::kUsartInstances[i].name == port) return i;
  throw std::invalid_argument("no serial port '" + std::string(port) + "' (USART1, USART2, USART3, UART4, UART5)");
}

std::size_t bus_index(std::string_view bus, std::string_view kind, std::size_t count) {
  std::string up(bus);
  for (char& c : up) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  for (std::size_t i = 0; i < count; ++i)
    if (up == std::string(kind) + std::to_string(i + 1)) return i;
  throw std::invalid_argument("no bus '" + std::string(bus) + "' (" + std::string(kind) + "1.." + std::string(kind) +
                              std::to_string(count) + ")");
}

wiring::Pin pin_of_name(std::string_view name) {
  const auto bad = [&] {
    return std::invalid_argument("'" + std::string(name) + "' is not a pin such as PA4 or PB12");
  };
  if (name.size() < 3 || name.size() > 4 || (name[0] != 'P' && name[0] != 'p')) throw bad();
  const char port = static_cast<char>(name[1] >= 'a' ? name[1] - 'a' + 'A' : name[1]);
  if (port < 'A' || port > 'G') throw bad();
  int n = 0;
  for (char c : name.substr(2)) {
    if (c < '0' || c > '9') throw bad();
    n = n * 10 + (c - '0');
  }
  if (n > 15) throw bad();
  return {port, n};
}

std::uint32_t number(std::string_view text, std::string_view what) {
  std::size_t used = 0;
  unsigned long v = 0;
  try {
    v = std::stoul(std::string(text), &used, 0);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != text.size() || text.empty())
    throw std::invalid_argument("'" + std::string(text) + "' is not a number for " + std::string(what));
  return static_cast<std::uint32_t>(v);
}
}  // namespace

void Devices::attach_spi(std::string_view bus, std::unique_ptr<SpiPart> part, std::string_view cs_pin) {
  Impl& d = *impl_;
  const std::size_t i = bus_index(bus, "SPI", dev::kSpiInstances.size());
  std::optional<wiring::Pin> cs;
  if (!cs_pin.empty()) {
    cs = pin_of_name(cs_pin);
    d.port(cs->port)->set_external(cs->pin, dev::GpioPort::Ext::kHigh);  // its pull-up
  }
  const bool selected = !cs || !d.find_port(cs->port)->pad(cs->pin);
  if (selected) part->select(true, d.ctx.now());
  d.spi_parts.push_back({i, std::move(part), cs, selected});
}

void Devices::attach(std::string_view part) {
  std::vector<std::string_view> f;
  for (std::size_t at = 0;;) {
    const std::size_t colon = part.find(':', at);
    f.push_back(part.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (f.size() < 2) throw std::invalid_argument("a part is BUS:KIND[:KEY=VALUE...], such as spi1:nor-flash:cs=PA4");
  std::string cs, file;
  std::optional<std::uint32_t> size, addr;
  for (std::size_t k = 2; k < f.size(); ++k) {
    const std::size_t eq = f[k].find('=');
    const std::string_view key = f[k].substr(0, eq), value = eq == std::string_view::npos ? "" : f[k].substr(eq + 1);
    if (key == "cs") cs = value;
    else if (key == "file") file = value;
    else if (key == "size") size = number(value, "size");
    else if (key == "addr") addr = number(value, "addr");
    else throw std::invalid_argument("unknown setting '" + std::string(f[k]) + "' (cs, size, addr, file)");
  }
  const std::string_view kind = f[1];
  if (kind == "nor-flash") {
    attach_spi(f[0], make_nor_flash(size.value_or(2u << 20), {0xEF, 0x40, 0x15}, file), cs);
  } else if (kind == "loopback") {
    attach_spi(f[0], make_spi_loopback(), cs);
  } else if (kind == "eeprom") {
    attach_i2c(f[0], make_eeprom_24c02(static_cast<std::uint8_t>(addr.value_or(0x50)), file));
  } else if (kind == "lm75") {
    attach_i2c(f[0], make_lm75(static_cast<std::uint8_t>(addr.value_or(0x48)), impl_->opts.temperature_c));
  } else {
    throw std::invalid_argument("unknown part '" + std::string(kind) + "' (nor-flash, loopback, eeprom, lm75)");
  }
}

void Devices::attach_i2c(std::string_view bus, std::unique_ptr<I2cPart> part) {
  Impl& d = *impl_;
  const std::size_t i = bus_index(bus, "I2C", dev::kI2cInstances.size());
  if (auto* m = dynamic_cast<I2cBusMaster*>(part.get())) {
    for (const auto& a : d.i2c_parts)
      if (a.first == i && dynamic_cast<I2cBusMaster*>(a.second.get()) != nullptr)
        throw std::invalid_argument("a bus master is already on " + std::string(bus));
    d.i2cs.at(i).set_master(m);
    m->on_queue([&d, i] { d.i2cs.at(i).master_wake(); });
    d.i2c_parts.emplace_back(i, std::move(part));
    return;
  }
  for (const auto& a : d.i2c_parts)
    if (a.first == i && a.second->address() == part->address()) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", part->address());  // as the option and datasheets write it
      throw std::invalid_argument(std::string("address ") + hex + " is taken on " + std::string(bus));
    }
  d.i2c_parts.emplace_back(i, std::move(part));
}

void Devices::set_i2c_pullups(bool on) { impl_->i2c_pullups = on; }

void Devices::set_part_temperature(double celsius) {
  for (auto& a : impl_->i2c_parts)
    if (auto* t = dynamic_cast<TemperatureSensor*>(a.second.get())) t->set_temperature(celsius);
}

std::vector<Devices::AttachedPart> Devices::parts() const {
  std::vector<AttachedPart> v;
  for (const auto& a : impl_->i2c_parts)
    v.push_back({std::string(impl_->i2cs.at(a.first).name()), a.second->kind(), a.second->contents()});
  for (const auto& a : impl_->spi_parts)
    v.push_back({std::string(impl_->spis.at(a.bus).name()), a.part->kind(), a.part->contents()});
  return v;
}

std::uint16_t Devices::spi_clock_in(std::string_view bus, std::uint16_t mosi) {
  return impl_->spis.at(bus_index(bus, "SPI", dev::kSpiInstances.size())).clock_in(mosi);
}

std::vector<std::string_view> Devices::serial_ports() {
  std::vector<std::string_view> v;
  for (const auto& s : dev::kUsartInstances) v.push_back(s.name);
  return v;
}
SerialLine Devices::serial_line(std::string_view port) const { return impl_->usarts.at(serial_index(port)).line(); }
void Devices::serial_send(std::string_view port, std::span<const std::uint8_t> bytes) {
  impl_->usarts.at(serial_index(port)).terminal_send(bytes);
}
const std::vector<TerminalByte>& Devices::serial_received(std::string_view port) const {
  return impl_->usarts.at(serial_index(port)).received();
}
const std::vector<TerminalByte>& Devices::serial_sent(std::string_view port) const {
  return impl_->usarts.at(serial_index(port)).sent();
}

}  // namespace vbsim
