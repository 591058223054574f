// SPI1..SPI3 in SPI mode (master and slave), and the bus lines they drive.
#pragma once

#include "devices/models.hpp"

namespace vbsim::dev {

struct SpiInstance {
  std::string_view name;
  std::uint32_t base;
  Gate gate;
  int irq;
  bool apb2;           // clocked from PCLK2 (SPI1), else PCLK1
  int dma_unit;        // the DMA controller of its requests (1, 2)
  int dma_rx, dma_tx;  // channels on it
};
inline constexpr std::array kSpiInstances = {
    SpiInstance{"SPI1", 0x40013000, Gate{Rcc::APB2ENR, bit(12)}, 35, true, 1, 2, 3},
    SpiInstance{"SPI2", 0x40003800, Gate{Rcc::APB1ENR, bit(14)}, 36, false, 1, 4, 5},
    SpiInstance{"SPI3", 0x40003C00, Gate{Rcc::APB1ENR, bit(15)}, 51, false, 2, 1, 2},
};

class Spi final : public Model {
 public:
  enum Line : std::uint8_t { kSck, kMosi, kMiso, kNss };
  // What the board around the block does: exchange a frame with whatever
  // is selected on the bus (mosi: the frame as sent, first bit on the wire
  // first; returns MISO's frame the same way), move a line, and tell the
  // DMA of a change of the request lines.
  struct Bus {
    std::function<std::uint16_t(std::uint16_t mosi, unsigned bits)> exchange;
    std::function<void(Line, bool)> level;
    std::function<bool()> nss_low;  // the NSS pin's input (hardware NSS)
    std::function<void()> dma_lines;
  };

  Spi(Context& ctx, const SpiInstance& inst);
  void reset() override;
  void on_event(std::uint16_t action) override;
  void set_bus(Bus bus) { bus_ = std::move(bus); }
  [[nodiscard]] const SpiInstance& instance() const { return inst_; }
  [[nodiscard]] bool dma_tx_request() const;
  [[nodiscard]] bool dma_rx_request() const;
  // Slave mode: a master outside clocks one frame in (its MOSI) and gets
  // the slave's frame back (its MISO), first bit on the wire first.
  std::uint16_t clock_in(std::uint16_t mosi);
  // The NSS input moved (hardware NSS): a master sees a mode fault.
  void nss_changed();

 protected:
  std::uint32_t read_reg(std::uint32_t offset) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] bool stable_reg(std::uint32_t offset) const override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.tx_buf_, s.shifting_, s.miso_, s.busy_, s.frame_start_, s.half_, s.step_, s.bits_, s.ovr_seen_,
                    s.modf_seen_, s.wave_timer_.state());
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kStep };
  [[nodiscard]] bool master() const;
  [[nodiscard]] bool enabled() const;
  [[nodiscard]] unsigned frame_bits() const;
  [[nodiscard]] std::uint16_t to_wire(std::uint16_t word) const;    // register order -> wire order
  [[nodiscard]] std::uint16_t from_wire(std::uint16_t wire) const;  // and back
  void check_mode_fault();
  void try_start();
  void step();
  void frame_done(std::uint16_t wire_in);
  void crc_update(std::uint32_t reg, std::uint16_t word);
  void update();
  void draw_nss();

  const SpiInstance& inst_;
  Bus bus_;
  std::uint16_t tx_buf_ = 0, shifting_ = 0, miso_ = 0;  // shifting_, miso_: wire order
  bool busy_ = false;
  Picos frame_start_ = 0, half_ = 0;  // half a clock period
  unsigned step_ = 0, bits_ = 8;
  bool ovr_seen_ = false, modf_seen_ = false;  // clear sequences under way
  Timer wave_timer_;
};

}  // namespace vbsim::dev
