// The board's peripheral set and the outside world around it: key pins with
// pull-downs, the terminal on USART1 (which also holds PA10 high), the
// analog input on PC1 and the analog output on PA4.
#include "vbsim/devices.hpp"

#include <stdexcept>
#include <tuple>
#include <utility>

#include "devices/afio.hpp"
#include "devices/present.hpp"
#include "models.hpp"
#include "wiring.hpp"

namespace vbsim {

using namespace dev;

namespace {
// The GPIO ports of this board model: letter, base address, and the APB2
// bit that enables (and resets) the port. A port costs one line here.
struct PortSpec {
  char letter;
  std::uint32_t base;
  unsigned apb2_bit;
};
constexpr std::array kPorts = {PortSpec{'A', 0x40010800, 2}, PortSpec{'B', 0x40010C00, 3}, PortSpec{'C', 0x40011000, 4},
                               PortSpec{'D', 0x40011400, 5}, PortSpec{'E', 0x40011800, 6}, PortSpec{'F', 0x40011C00, 7},
                               PortSpec{'G', 0x40012000, 8}};
using Ports = std::array<GpioPort, kPorts.size()>;
}  // namespace

struct Devices::Impl final : WriteListener {
  Impl(Context& c, const DeviceOptions& o)
      : ctx(c),
        opts(o),
        volts(o.adc_volts),
        rcc(c, o.crystal_present, [this] { clocks_changed(); }),
        flash(c),
        afio(c, "AFIO", afio::kBase, afio::kTable, Gate{Rcc::APB2ENR, bit(0)}),
        exti(c),
        ports(make_ports(c, std::make_index_sequence<kPorts.size()>{})),
        usart(c),
        dma(c, Dma::Hooks{[this] { adc.sync(); }, [this] { adc.replan(); },
                          [](std::uint32_t a) { return (a & ~3u) == Adc::kDrAddress; }}),
        adc(c, dma, [this](int ch) { return ch == wiring::kAnalogInChannel ? volts : 0.0; }),
        dac(c),
        pwr(c),
        signature(c, "SIGNATURE", SystemMemory::kSignatureBase, sysmem::kSignature, &opts.uid),
        option_bytes(c, "OPTION BYTES", SystemMemory::kOptionBase, sysmem::kOptions, nullptr) {
    for (const present::Block& b : present::kBlocks) present_blocks.push_back(std::make_unique<PresentBlock>(c, b));
    all = {&rcc, &flash, &afio, &exti};
    for (GpioPort& p : ports) all.push_back(&p);
    all.insert(all.end(), {&adc, &usart, &dma, &dac, &pwr, &signature, &option_bytes});
    for (auto& b : present_blocks) all.push_back(b.get());
    for (std::size_t i = 0; i < all.size(); ++i) all[i]->set_event_index(static_cast<std::uint16_t>(i));
    rcc.listen(this);
    flash.listen(this);
    afio.listen(this);
    pwr.listen(this);
    rcc.on_backup_reset([this] {
      for (auto& b : present_blocks)
        if (b->backup_domain()) b->power_on();
    });
    update_gates();
    wire_board();
    usart.set_routes(
        [this] {
          const GpioPort& a = *find_port('A');
          return a.clocked() && usart.clocked() && a.is_af_output(9);
        },
        [this] {
          const GpioPort& a = *find_port('A');
          return a.clocked() && a.is_digital_input(wiring::kConsoleRx.pin);
        });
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
      for (int line = 0; line < 16; ++line)
        if (afio::exticr_of_line(line) == offset && afio::port_field_of_line(line).get(old ^ now) != 0)
          route_line(line);
    } else if (&m == &flash) {
      check_flash();
    } else if (&m == &pwr) {
      rcc.set_backup_writable(pwr.backup_writable());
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
      for (std::size_t i = 0; i < kPorts.size(); ++i)
        if (bits & bit(kPorts[i].apb2_bit)) ports[i].reset();
      if (bits & bit(9)) adc.reset();
      if (bits & bit(14)) usart.reset();
    } else if (bits & bit(29)) {
      dac.reset();
    }
    // The reset bit of a block sits where its enable bit does (the backup
    // domain is untouched: its interface reset clears no backup register).
    const std::uint32_t enable = reg == Rcc::APB2RSTR ? Rcc::APB2ENR : Rcc::APB1ENR;
    for (auto& b : present_blocks)
      if (b->gate().enable_reg == enable && (bits & b->gate().bit) != 0) b->reset();
  }
  GpioPort* port(char p) { return const_cast<GpioPort*>(find_port(p)); }
  [[nodiscard]] const GpioPort* find_port(char p) const {
    const char letter = static_cast<char>(p >= 'a' && p <= 'z' ? p - 'a' + 'A' : p);
    for (std::size_t i = 0; i < kPorts.size(); ++i)
      if (kPorts[i].letter == letter) return &ports[i];
    return nullptr;
  }
  void reset_common(bool power_on, std::uint32_t cause_flags = 0) {
    // RCC first: the others read the reset clock tree.
    if (power_on)
      rcc.power_on();
    else
      rcc.system_reset(cause_flags);
    pwr.reset();
    rcc.set_backup_writable(false);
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
  Ports ports;
  Usart usart;
  Dma dma;
  Adc adc;
  Dac dac;
  Pwr pwr;
  SystemMemory signature, option_bytes;
  std::vector<std::unique_ptr<PresentBlock>> present_blocks;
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
  const auto& all = impl_->models();
  if (target.model < all.size()) all[target.model]->on_event(target.action);
}

std::vector<std::any> Devices::save() const {
  std::vector<std::any> s;
  for (const Model* m : impl_->models()) s.push_back(m->save());
  codec::enroll<std::tuple<double, bool>>();
  s.emplace_back(std::tuple{impl_->volts, impl_->flash_warned});
  return s;
}

void Devices::restore(const std::vector<std::any>& state) {
  const auto& all = impl_->models();
  if (state.size() != all.size() + 1) throw std::invalid_argument("device state of another board");
  for (std::size_t i = 0; i < all.size(); ++i) all[i]->restore(state[i]);
  std::tie(impl_->volts, impl_->flash_warned) = std::any_cast<const std::tuple<double, bool>&>(state.back());
}

Peripheral* Devices::find(std::string_view name) {
  for (Peripheral* p : peripherals())
    if (p->name() == name) return p;
  return nullptr;
}

void Devices::reset() {
  Impl& d = *impl_;
  d.volts = d.opts.adc_volts;
  d.reset_common(true);
  for (GpioPort& p : d.ports) p.power_on();
  d.usart.power_on();
  d.dma.reset();
  d.adc.reset();
  d.dac.power_on();
  for (auto& b : d.present_blocks) b->power_on();
  d.wire_board();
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
  d.reset_common(false, flags);
  for (GpioPort& p : d.ports) p.reset();
  d.usart.reset();
  d.dma.reset();
  d.adc.reset();
  d.dac.reset();
  for (auto& b : d.present_blocks) b->reset();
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
