// The board's peripheral set and the outside world around it: key pins with
// pull-downs, the terminal on USART1 (which also holds PA10 high), the
// analog input on PC1 and the analog output on PA4.
#include "vbsim/devices.hpp"

#include "devices/afio.hpp"
#include "models.hpp"
#include "wiring.hpp"

namespace vbsim {

using namespace dev;

struct Devices::Impl final : WriteListener {
  Impl(Context& c, const DeviceOptions& o)
      : ctx(c),
        opts(o),
        volts(o.adc_volts),
        rcc(c, o.crystal_present, [this] { clocks_changed(); }),
        flash(c),
        afio(c, "AFIO", afio::kBase, afio::kTable, Gate{Rcc::APB2ENR, bit(0)}),
        exti(c),
        gpioa(c, 'A', 0x40010800, Gate{Rcc::APB2ENR, bit(2)}, [this](int pin, bool b) { pin_input(0, pin, b); }),
        gpioc(c, 'C', 0x40011000, Gate{Rcc::APB2ENR, bit(4)}, [this](int pin, bool b) { pin_input(2, pin, b); }),
        usart(c),
        dma(c, Dma::Hooks{[this] { adc.sync(); }, [this] { adc.replan(); },
                          [](std::uint32_t a) { return (a & ~3u) == Adc::kDrAddress; }}),
        adc(c, dma, [this](int ch) { return ch == wiring::kAnalogInChannel ? volts : 0.0; }),
        dac(c) {
    rcc.listen(this);
    flash.listen(this);
    afio.listen(this);
    update_gates();
    wire_board();
  }

  [[nodiscard]] std::vector<Model*> models() {
    return {&rcc, &flash, &afio, &exti, &gpioa, &gpioc, &adc, &usart, &dma, &dac};
  }

  // Writes to registers that steer other models.
  void written(Model& m, std::uint32_t offset, std::uint32_t old, std::uint32_t now) override {
    if (&m == &afio) {
      for (int line = 0; line < 16; ++line)
        if (afio::exticr_of_line(line) == offset && afio::port_field_of_line(line).get(old ^ now) != 0)
          route_line(line);
    } else if (&m == &flash) {
      check_flash();
    } else if (offset == Rcc::AHBENR || offset == Rcc::APB2ENR || offset == Rcc::APB1ENR) {
      update_gates();
    } else if (offset == Rcc::APB2RSTR || offset == Rcc::APB1RSTR) {
      if (now & ~old) periph_reset(offset, now & ~old);
    }
  }

  // Every gated model follows its RCC enable bit.
  void update_gates() {
    for (Model* m : models()) {
      const Gate& g = m->gate();
      m->set_clocked(g.always() || (rcc.stored(g.enable_reg) & g.bit) != 0);
    }
  }

  void wire_board() {
    // Keys pull down when released, the terminal idles RX high.
    for (const wiring::Pin& key : wiring::kKeys) port(key.port)->init_external(key.pin, GpioPort::Ext::kPullDown);
    port(wiring::kConsoleRx.port)->init_external(wiring::kConsoleRx.pin, GpioPort::Ext::kHigh);
    exti.init_inputs(line_levels());
  }

  [[nodiscard]] unsigned port_of_line(int line) const {
    return afio::port_field_of_line(line).get(afio.stored(afio::exticr_of_line(line)));
  }
  [[nodiscard]] bool port_input(unsigned port, int pin) const {
    if (port == 0) return gpioa.input_bit(pin);
    if (port == 2) return gpioc.input_bit(pin);
    return false;  // ports B, D.. are not on this board model
  }
  [[nodiscard]] std::uint32_t line_levels() const {
    std::uint32_t v = 0;
    for (int line = 0; line < 16; ++line)
      if (port_input(port_of_line(line), line)) v |= 1u << line;
    return v;
  }
  void pin_input(unsigned port, int pin, bool level) {
    if (port_of_line(pin) == port) exti.line_input(pin, level);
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
      if (bits & bit(0)) reset_afio();
      if (bits & bit(2)) gpioa.reset();
      if (bits & bit(4)) gpioc.reset();
      if (bits & bit(9)) adc.reset();
      if (bits & bit(14)) usart.reset();
    } else if (bits & bit(29)) {
      dac.reset();
    }
  }
  GpioPort* port(char p) {
    if (p == 'A' || p == 'a') return &gpioa;
    if (p == 'C' || p == 'c') return &gpioc;
    return nullptr;
  }
  void reset_common() {
    rcc.reset();  // first: the others read the reset clock tree
    update_gates();
    flash.reset();
    flash_warned = false;
    exti.reset();
    reset_afio();
  }

  Context& ctx;
  DeviceOptions opts;
  double volts;
  bool flash_warned = false;
  Rcc rcc;
  Flash flash;
  Model afio;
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
  const auto models = impl_->models();
  return {models.begin(), models.end()};
}

Peripheral* Devices::find(std::string_view name) {
  for (Peripheral* p : peripherals())
    if (p->name() == name) return p;
  return nullptr;
}

void Devices::reset() {
  Impl& d = *impl_;
  d.volts = d.opts.adc_volts;
  d.reset_common();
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
  d.reset_common();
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
  impl_->ctx.record("adc_in", wiring::kAnalogIn.name(), volts);
  impl_->adc.input_changed();
}

double Devices::adc_volts() const { return impl_->volts; }

std::uint16_t Devices::adc_code_for(double volts) { return Adc::code_for(volts); }

std::uint16_t Devices::dac_code() const { return impl_->dac.dor(wiring::kAnalogOutChannel); }

double Devices::dac_volts() const {
  const int ch = wiring::kAnalogOutChannel;
  return impl_->dac.enabled(ch) ? impl_->dac.dor(ch) * 3.3 / 4096.0 : 0.0;
}

void Devices::terminal_send(std::span<const std::uint8_t> bytes) { impl_->usart.terminal_send(bytes); }
const std::vector<TerminalByte>& Devices::terminal_received() const { return impl_->usart.received(); }
const std::vector<TerminalByte>& Devices::terminal_sent() const { return impl_->usart.sent(); }
std::uint64_t Devices::lost_tx_chars() const { return impl_->usart.lost_tx(); }
std::uint64_t Devices::rx_overruns() const { return impl_->usart.overruns(); }
std::uint64_t Devices::rx_dropped() const { return impl_->usart.rx_dropped(); }
bool Devices::baud_mismatch() const { return impl_->usart.baud_mismatch(); }

}  // namespace vbsim
