// General-purpose I/O port: per-pin mode from CRL/CRH, output register with
// atomic set/reset, input register, and the pad level that results from the
// output driver, the outside world and the input pull.
#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14;
}  // namespace

GpioPort::GpioPort(Context& ctx, char letter, std::uint32_t base,
                   std::function<void(int pin, bool input_bit)> input_changed)
    : Model(ctx, std::string("GPIO") + letter, base, {CRL, CRH, IDR, ODR, BSRR, BRR}),
      letter_(letter),
      input_changed_(std::move(input_changed)) {
  ext_.fill(Ext::kFloat);
  settle(false);
}

void GpioPort::reset() {
  crl_ = crh_ = 0x44444444;
  odr_ = 0;
  settle();
}

void GpioPort::power_on() {
  crl_ = crh_ = 0x44444444;
  odr_ = 0;
  ext_.fill(Ext::kFloat);
  af_levels_ = 0xFFFF;
  settle(false);
}

void GpioPort::set_external(int pin, Ext e) {
  ext_.at(static_cast<std::size_t>(pin)) = e;
  settle();
}

void GpioPort::init_external(int pin, Ext e) {
  ext_.at(static_cast<std::size_t>(pin)) = e;
  settle(false);
}

void GpioPort::set_af_level(int pin, bool high) {
  const auto bit = static_cast<std::uint16_t>(1u << pin);
  af_levels_ = static_cast<std::uint16_t>(high ? (af_levels_ | bit) : (af_levels_ & ~bit));
  settle();
}

// Assumptions: an undriven floating pin reads low; a strong outside driver
// beats the internal pull; the chip's own output driver beats the outside.
bool GpioPort::resolve(int pin) const {
  const unsigned c = cfg(pin);
  const unsigned mode = c & 3u, cnf = c >> 2;
  const Ext e = ext_[static_cast<std::size_t>(pin)];
  const bool outside = e == Ext::kHigh;  // kFloat, kPullDown, kLow all read low undriven
  if (mode != 0) {
    const bool drive = (cnf & 2u) ? ((af_levels_ >> pin) & 1u) : ((odr_ >> pin) & 1u);
    if (!(cnf & 1u)) return drive;  // push-pull
    return drive && outside;        // open drain: released pin floats
  }
  if (cnf == 2u) {  // input with pull-up/pull-down chosen by ODR
    if (e == Ext::kHigh || e == Ext::kLow) return outside;
    return (odr_ >> pin) & 1u;
  }
  return outside;  // analog, floating, reserved
}

void GpioPort::settle(bool report) {
  std::uint16_t pads = 0, inputs = 0;
  for (int pin = 0; pin < 16; ++pin) {
    if (resolve(pin)) {
      pads = static_cast<std::uint16_t>(pads | (1u << pin));
      // Analog mode switches the Schmitt trigger off: the input reads 0.
      if (!is_analog(pin)) inputs = static_cast<std::uint16_t>(inputs | (1u << pin));
    }
  }
  const std::uint16_t pad_changes = pads ^ pads_, input_changes = inputs ^ inputs_;
  pads_ = pads;
  inputs_ = inputs;
  if (!report) return;
  for (int pin = 0; pin < 16; ++pin) {
    if ((pad_changes >> pin) & 1u) {
      const std::string n = std::string("P") + letter_ + std::to_string(pin);
      ctx_.record("pin", n, (pads >> pin) & 1u);
    }
  }
  for (int pin = 0; pin < 16; ++pin)
    if (((input_changes >> pin) & 1u) && input_changed_) input_changed_(pin, (inputs >> pin) & 1u);
}

std::uint32_t GpioPort::peek_reg(std::uint32_t reg) const {
  switch (reg) {
    case CRL: return crl_;
    case CRH: return crh_;
    case IDR: return inputs_;
    case ODR: return odr_;
    default: return 0;  // BSRR and BRR are write-only
  }
}

void GpioPort::write_reg(std::uint32_t reg, std::uint32_t value, std::uint32_t mask) {
  value &= mask;
  switch (reg) {
    case CRL: crl_ = merge(crl_, value, mask, 0xFFFFFFFFu); break;
    case CRH: crh_ = merge(crh_, value, mask, 0xFFFFFFFFu); break;
    case ODR: odr_ = merge(odr_, value, mask, 0xFFFFu); break;
    case BSRR:
      // Set wins over reset when both bits of a pin are written.
      odr_ = (odr_ & ~(value >> 16)) | (value & 0xFFFFu);
      break;
    case BRR: odr_ &= ~(value & 0xFFFFu); break;
    default: return;
  }
  settle();
}

}  // namespace vbsim::dev
