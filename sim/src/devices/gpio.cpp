// General-purpose I/O port: per-pin mode from CRL/CRH, output register with
// atomic set/reset, input register, and the pad level that results from the
// output driver, the outside world and the input pull. Every port shares
// one table; a port costs one GpioPort object in the board's device set.
#include "models.hpp"

namespace vbsim::dev {

namespace {
constexpr std::uint32_t kAllInputFloating = 0x44444444;  // CNF 01, MODE 00 on every pin
constexpr std::array kRegs = {
    Reg{.name = "CRL", .offset = 0x00, .reset = kAllInputFloating, .rw = 0xFFFFFFFF},
    Reg{.name = "CRH", .offset = 0x04, .reset = kAllInputFloating, .rw = 0xFFFFFFFF},
    Reg{.name = "IDR", .offset = 0x08},  // the pads' inputs, see peek_reg
    Reg{.name = "ODR", .offset = 0x0C, .rw = 0xFFFF},
    Reg{.name = "BSRR", .offset = 0x10, .write_only = true},
    Reg{.name = "BRR", .offset = 0x14, .write_only = true},
};
constexpr RegisterTable kTable = make_table(kRegs);
constexpr std::uint32_t CRL = kTable.at("CRL"), CRH = kTable.at("CRH"), IDR = kTable.at("IDR"), ODR = kTable.at("ODR"),
                        BSRR = kTable.at("BSRR"), BRR = kTable.at("BRR");
}  // namespace

GpioPort::GpioPort(Context& ctx, char letter, std::uint32_t base, Gate gate,
                   std::function<void(int pin, bool input_bit)> input_changed)
    : Model(ctx, std::string("GPIO") + letter, base, kTable, gate),
      letter_(letter),
      input_changed_(std::move(input_changed)) {
  ext_.fill(Ext::kFloat);
  settle(false);
}

unsigned GpioPort::cfg(int pin) const {  // CNF:MODE nibble
  return (r(pin < 8 ? CRL : CRH) >> ((pin & 7) * 4)) & 0xFu;
}

void GpioPort::reset() {
  Model::reset();
  settle();
}

void GpioPort::power_on() {
  Model::reset();
  ext_.fill(Ext::kFloat);
  af_levels_ = 0;
  forced_ = forced_levels_ = 0;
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
  const auto b = static_cast<std::uint16_t>(1u << pin);
  af_levels_ = static_cast<std::uint16_t>(high ? (af_levels_ | b) : (af_levels_ & ~b));
  settle();
}

void GpioPort::set_forced(int pin, bool on, bool high) {
  const auto b = static_cast<std::uint16_t>(1u << pin);
  const auto forced = static_cast<std::uint16_t>(on ? (forced_ | b) : (forced_ & ~b));
  const auto levels = static_cast<std::uint16_t>(on && high ? (forced_levels_ | b) : (forced_levels_ & ~b));
  if (forced == forced_ && levels == forced_levels_) return;
  forced_ = forced;
  forced_levels_ = levels;
  settle();
}

// Assumptions: an undriven floating pin reads low; a strong outside driver
// beats the internal pull; the chip's own output driver beats the outside.
bool GpioPort::resolve(int pin) const {
  const unsigned c = cfg(pin);
  const unsigned mode = c & 3u, cnf = c >> 2;
  const Ext e = ext_[static_cast<std::size_t>(pin)];
  const bool outside = e == Ext::kHigh;  // kFloat, kPullDown, kLow all read low undriven
  const std::uint32_t odr = r(ODR);
  if ((forced_ >> pin) & 1u) return (forced_levels_ >> pin) & 1u;
  if (mode != 0) {
    const bool drive = (cnf & 2u) ? ((af_levels_ >> pin) & 1u) : ((odr >> pin) & 1u);
    if (!(cnf & 1u)) return drive;  // push-pull
    return drive && outside;        // open drain: released pin floats
  }
  if (cnf == 2u) {  // input with pull-up/pull-down chosen by ODR
    if (e == Ext::kHigh || e == Ext::kLow) return outside;
    return (odr >> pin) & 1u;
  }
  return outside;  // analog, floating, reserved
}

bool GpioPort::sinking(int pin) const {
  const unsigned c = cfg(pin);
  if ((forced_ >> pin) & 1u) return ((forced_levels_ >> pin) & 1u) == 0;
  if ((c & 3u) == 0) return false;
  const bool drive = (c & 8u) ? ((af_levels_ >> pin) & 1u) : ((r(ODR) >> pin) & 1u);
  return !drive;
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
  if (settled_) settled_();
}

std::uint32_t GpioPort::peek_reg(std::uint32_t offset) const {
  return offset == IDR ? inputs_ : Model::peek_reg(offset);
}

void GpioPort::write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) {
  value &= mask;
  if (offset == BSRR)  // set wins over reset when both bits of a pin are written
    r(ODR) = (r(ODR) & ~(value >> 16)) | (value & 0xFFFFu);
  else if (offset == BRR) r(ODR) &= ~(value & 0xFFFFu);
  else if (offset != IDR) store(offset, value, mask);
  else return;
  settle();
}

}  // namespace vbsim::dev
