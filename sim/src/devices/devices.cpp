// The board's peripheral set (stub while the models are being written).
#include "vbsim/devices.hpp"

namespace vbsim {

struct Devices::Impl {
  Context& ctx;
  DeviceOptions opts;
  double adc_volts = 0.0;
  std::vector<TerminalByte> received, sent;
};

Devices::Devices(Context& ctx, const DeviceOptions& opts)
    : impl_(std::make_unique<Impl>(Impl{ctx, opts, opts.adc_volts, {}, {}})) {}
Devices::~Devices() = default;

std::vector<Peripheral*> Devices::peripherals() { return {}; }
Peripheral* Devices::find(std::string_view) { return nullptr; }
void Devices::reset() {}
void Devices::drive_pin(char, int, bool) {}
bool Devices::pin_level(char, int) const { return false; }
void Devices::set_adc_volts(double v) { impl_->adc_volts = v; }
double Devices::adc_volts() const { return impl_->adc_volts; }
std::uint16_t Devices::adc_code_for(double) { return 0; }
std::uint16_t Devices::dac_code() const { return 0; }
double Devices::dac_volts() const { return 0.0; }
void Devices::terminal_send(std::span<const std::uint8_t>) {}
const std::vector<TerminalByte>& Devices::terminal_received() const { return impl_->received; }
const std::vector<TerminalByte>& Devices::terminal_sent() const { return impl_->sent; }
std::uint64_t Devices::lost_tx_chars() const { return 0; }
std::uint64_t Devices::rx_overruns() const { return 0; }
bool Devices::baud_mismatch() const { return false; }

}  // namespace vbsim
