// The board's peripheral set and the outside world around it: key pins with
// pull-downs, the terminal on USART1 (which also holds PA10 high), the
// analog input on PC1 and the analog output on PA4.
#include "vbsim/devices.hpp"

#include "models.hpp"

namespace vbsim {

using namespace dev;

struct Devices::Impl {
  Impl(Context& c, const DeviceOptions& o)
      : ctx(c),
        opts(o),
        volts(o.adc_volts),
        rcc(c, o.crystal_present,
            Rcc::Hooks{[this](const Clocks&) { clocks_changed(); },
                       [this](std::uint32_t reg, std::uint32_t bits) { periph_reset(reg, bits); }}),
        flash(c, [this] { check_flash(); }),
        afio(c, [this](int line) { route_line(line); }),
        exti(c),
        gpioa(c, 'A', 0x40010800, [this](int pin, bool b) { pin_input(0, pin, b); }),
        gpioc(c, 'C', 0x40011000, [this](int pin, bool b) { pin_input(2, pin, b); }),
        usart(c),
        dma(c, Dma::Hooks{[this] { adc.sync(); }, [this] { adc.replan(); },
                          [](std::uint32_t a) { return (a & ~3u) == Adc::kDrAddress; }}),
        adc(c, dma, [this](int ch) { return ch == 11 ? volts : 0.0; }),
        dac(c) {
    const std::uint32_t* apb2 = rcc.reg_ptr(Rcc::APB2ENR);
    afio.set_gate({apb2, 1u << 0});
    gpioa.set_gate({apb2, 1u << 2});
    gpioc.set_gate({apb2, 1u << 4});
    adc.set_gate({apb2, 1u << 9});
    usart.set_gate({apb2, 1u << 14});
    dma.set_gate({rcc.reg_ptr(Rcc::AHBENR), 1u << 0});
    dac.set_gate({rcc.reg_ptr(Rcc::APB1ENR), 1u << 29});
    wire_board();
  }

  void wire_board() {
    // Keys pull down when released, the terminal idles RX high.
    gpioa.init_external(0, GpioPort::Ext::kPullDown);
    gpioc.init_external(13, GpioPort::Ext::kPullDown);
    gpioa.init_external(10, GpioPort::Ext::kHigh);
    exti.init_inputs(line_levels());
  }

  [[nodiscard]] bool port_input(unsigned port, int pin) const {
    if (port == 0) return gpioa.input_bit(pin);
    if (port == 2) return gpioc.input_bit(pin);
    return false;  // ports B, D.. are not on this board model
  }
  [[nodiscard]] std::uint32_t line_levels() const {
    std::uint32_t v = 0;
    for (int line = 0; line < 16; ++line)
      if (port_input(afio.port_of_line(line), line)) v |= 1u << line;
    return v;
  }
  void pin_input(unsigned port, int pin, bool level) {
    if (afio.port_of_line(pin) == port) exti.line_input(pin, level);
  }
  void route_line(int line) { exti.line_input(line, port_input(afio.port_of_line(line), line)); }

  void clocks_changed() {
    adc.clocks_changed();
    usart.clocks_changed();
    check_flash();
  }
  void check_flash() {
    // Wait states the flash needs: 0 up to 24 MHz, 1 up to 48 MHz, 2 above.
    const std::uint32_t sys = rcc.clocks().sysclk;
    const unsigned need = sys > 48'000'000 ? 2u : sys > 24'000'000 ? 1u : 0u;
    const bool low = flash.latency() < need;
    if (low && !flash_warned) ctx.record("warning", "FLASH latency too low for SYSCLK", flash.latency());
    flash_warned = low;
  }
  void periph_reset(std::uint32_t reg, std::uint32_t bits) {
    if (reg == Rcc::APB2RSTR) {
      if (bits & (1u << 0)) afio.reset();
      if (bits & (1u << 2)) gpioa.reset();
      if (bits & (1u << 4)) gpioc.reset();
      if (bits & (1u << 9)) adc.reset();
      if (bits & (1u << 14)) usart.reset();
    } else if (bits & (1u << 29)) {
      dac.reset();
    }
  }
  GpioPort* port(char p) {
    if (p == 'A' || p == 'a') return &gpioa;
    if (p == 'C' || p == 'c') return &gpioc;
    return nullptr;
  }

  Context& ctx;
  DeviceOptions opts;
  double volts;
  bool flash_warned = false;
  Rcc rcc;
  Flash flash;
  Afio afio;
  Exti exti;
  GpioPort gpioa, gpioc;
  Usart usart;
  Dma dma;
  Adc adc;
  Dac dac;
};

Devices::Devices(Context& ctx, const DeviceOptions& opts) : impl_(std::make_unique<Impl>(ctx, opts)) {}
Devices::~Devices() = default;

std::vector<Peripheral*> Devices::peripherals() {
  Impl& d = *impl_;
  return {&d.rcc, &d.flash, &d.afio, &d.exti, &d.gpioa, &d.gpioc, &d.adc, &d.usart, &d.dma, &d.dac};
}

Peripheral* Devices::find(std::string_view name) {
  for (Peripheral* p : peripherals())
    if (p->name() == name) return p;
  return nullptr;
}

void Devices::reset() {
  Impl& d = *impl_;
  d.volts = d.opts.adc_volts;
  d.rcc.reset();  // first: the others read the reset clock tree
  d.flash.reset();
  d.flash_warned = false;
  d.exti.reset();
  d.afio.reset();
  d.gpioa.power_on();
  d.gpioc.power_on();
  d.usart.power_on();
  d.dma.reset();
  d.adc.reset();
  d.dac.power_on();
  d.wire_board();
}

void Devices::system_reset() {
  Impl& d = *impl_;
  d.rcc.reset();
  d.flash.reset();
  d.flash_warned = false;
  d.exti.reset();
  d.afio.reset();
  d.gpioa.reset();
  d.gpioc.reset();
  d.usart.reset();
  d.dma.reset();
  d.adc.reset();
  d.dac.reset();
  d.exti.init_inputs(d.line_levels());
}

void Devices::drive_pin(char port, int pin, bool high) {
  if (GpioPort* g = impl_->port(port); g != nullptr && pin >= 0 && pin < 16)
    g->set_external(pin, high ? GpioPort::Ext::kHigh : GpioPort::Ext::kLow);
}

bool Devices::pin_level(char port, int pin) const {
  GpioPort* g = impl_->port(port);
  return g != nullptr && pin >= 0 && pin < 16 && g->pad(pin);
}

void Devices::set_adc_volts(double volts) {
  impl_->adc.sync();  // conversions that already ended saw the old input
  impl_->volts = volts;
  impl_->ctx.record("adc_in", "PC1", volts);
  impl_->adc.input_changed();
}

double Devices::adc_volts() const { return impl_->volts; }

std::uint16_t Devices::adc_code_for(double volts) { return Adc::code_for(volts); }

std::uint16_t Devices::dac_code() const { return impl_->dac.dor(0); }

double Devices::dac_volts() const {
  return impl_->dac.enabled(0) ? impl_->dac.dor(0) * 3.3 / 4096.0 : 0.0;
}

void Devices::terminal_send(std::span<const std::uint8_t> bytes) { impl_->usart.terminal_send(bytes); }
const std::vector<TerminalByte>& Devices::terminal_received() const { return impl_->usart.received(); }
const std::vector<TerminalByte>& Devices::terminal_sent() const { return impl_->usart.sent(); }
std::uint64_t Devices::lost_tx_chars() const { return impl_->usart.lost_tx(); }
std::uint64_t Devices::rx_overruns() const { return impl_->usart.overruns(); }
std::uint64_t Devices::rx_dropped() const { return impl_->usart.rx_dropped(); }
bool Devices::baud_mismatch() const { return impl_->usart.baud_mismatch(); }

}  // namespace vbsim
