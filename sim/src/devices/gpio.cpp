// General-purpose I/O port: per-pin mode from CRL/CRH, output register with
// atomic set/reset, input register, and the pad level that results from the
// output driver, the outside world and the input pull. The blocks whose
// outputs reach a pin claim it here, and only here are the claims weighed.
// Every port shares one table; a port costs one GpioPort object in the
// board's device set.
#include <algorithm>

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
  claims_.clear();
  unowned_warned_ = 0;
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

void GpioPort::claim(std::uint16_t source, int pin, Drive d, bool high, bool settle_now) {
  const auto at = std::find_if(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.source == source; });
  if (d == Drive::kNone) {
    if (at == claims_.end()) return;
    claims_.erase(at);
  } else {
    const Claim c{source, static_cast<std::uint8_t>(pin), d, high};
    if (at != claims_.end()) {
      if (at->pin == c.pin && at->drive == d && at->high == high) return;
      *at = c;
    } else {
      claims_.insert(std::upper_bound(claims_.begin(), claims_.end(), source,
                                      [](std::uint16_t s, const Claim& x) { return s < x.source; }),
                     c);
    }
  }
  if (settle_now) settle();
}

const GpioPort::Claim* GpioPort::claim_of(std::uint16_t source) const {
  const auto at = std::find_if(claims_.begin(), claims_.end(), [&](const Claim& c) { return c.source == source; });
  return at == claims_.end() ? nullptr : &*at;
}

// The one place a pin's owners are weighed. A block that takes the pad
// wins outright; then the first block driving it; else the blocks at rest,
// where a high inactive level (a serial line's mark, a released open-drain
// line) wins over a low one (a timer channel that is not running).
GpioPort::Owners GpioPort::owners(int pin) const {
  Owners o;
  const bool open_drain = is_open_drain(pin);
  const Claim* driving = nullptr;
  for (const Claim& c : claims_) {
    if (c.pin != pin) continue;
    if (c.drive == Drive::kTakes) return {true, true, c.high};
    o.owned = true;
    if (c.drive == Drive::kDriving && driving == nullptr) driving = &c;
    if (c.drive == Drive::kIdle && c.high) o.high = true;
    if (c.drive == Drive::kReleased && open_drain) o.high = true;
  }
  if (driving != nullptr) o.high = driving->high;
  return o;
}

// Assumptions: an undriven floating pin reads low; a strong outside driver
// beats the internal pull; the chip's own output driver beats the outside.
bool GpioPort::resolve(int pin) const {
  const unsigned c = cfg(pin);
  const unsigned mode = c & 3u, cnf = c >> 2;
  const Ext e = ext_[static_cast<std::size_t>(pin)];
  const bool outside = e == Ext::kHigh;  // kFloat, kPullDown, kLow all read low undriven
  const std::uint32_t odr = r(ODR);
  const Owners o = owners(pin);
  if (o.taken) return o.high;
  if (mode != 0) {
    const bool drive = (cnf & 2u) ? o.high : ((odr >> pin) & 1u);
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
  const Owners o = owners(pin);
  if (o.taken) return !o.high;
  if ((c & 3u) == 0) return false;
  const bool drive = (c & 8u) ? o.high : ((r(ODR) >> pin) & 1u);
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
  // An alternate-function output where no block of the chip has an output
  // (under AFIO's present remap) shows nothing useful: say so once.
  std::uint16_t unowned = 0;
  for (int pin = 0; pin < 16; ++pin)
    if (is_af_output(pin) && !owners(pin).owned) unowned = static_cast<std::uint16_t>(unowned | (1u << pin));
  for (int pin = 0; pin < 16; ++pin)
    if ((unowned & ~unowned_warned_) & (1u << pin))
      ctx_.record("warning",
                  std::string("P") + letter_ + std::to_string(pin) +
                      " is an alternate-function output but no block drives it there (held low; AFIO remap?)",
                  0);
  unowned_warned_ |= unowned;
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
