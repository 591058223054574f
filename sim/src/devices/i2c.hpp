// I2C1, I2C2 as bus masters and slaves (7-bit addressing), and the bus they drive.
#pragma once

#include "devices/models.hpp"
#include "vbsim/parts.hpp"

namespace vbsim::dev {

struct I2cInstance {
  std::string_view name;
  std::uint32_t base;
  Gate gate;
  int ev_irq, er_irq;
  int dma_tx, dma_rx;  // DMA1 channels
};
inline constexpr std::array kI2cInstances = {
    I2cInstance{"I2C1", 0x40005400, Gate{Rcc::APB1ENR, bit(21)}, 31, 32, 6, 7},
    I2cInstance{"I2C2", 0x40005800, Gate{Rcc::APB1ENR, bit(22)}, 33, 34, 4, 5},
};

class I2c final : public Model {
 public:
  // The bus around the block: whether SCL and SDA can go high at all (pull-
  // ups, pins set up), and the parts: an address phase (true: acknowledged),
  // a byte written (acknowledged?), a byte read (with the master's answer),
  // STOP.
  struct Bus {
    std::function<bool()> usable;
    std::function<bool(std::uint8_t addr7, bool read)> address;
    std::function<bool(std::uint8_t byte)> write;
    std::function<std::uint8_t(bool ack)> read;
    std::function<void()> stop;
    std::function<void()> dma_lines;
  };

  I2c(Context& ctx, const I2cInstance& inst);
  void reset() override;
  void on_event(std::uint16_t action) override;
  void set_bus(Bus bus) { bus_ = std::move(bus); }
  [[nodiscard]] const I2cInstance& instance() const { return inst_; }
  [[nodiscard]] bool dma_tx_request() const;
  [[nodiscard]] bool dma_rx_request() const;
  // The DMA's receive channel has one transfer left (LAST: that byte is NACKed).
  void set_dma_last_pending(std::function<bool()> fn) { dma_last_ = std::move(fn); }
  // A master on the bus that may address this block as a slave; wake: it
  // has a transfer queued (started once the bus is free).
  void set_master(I2cBusMaster* m) { master_ = m; }
  void master_wake();

 protected:
  std::uint32_t read_reg(std::uint32_t offset) override;
  void write_reg(std::uint32_t offset, std::uint32_t value, std::uint32_t mask) override;
  [[nodiscard]] bool stable_reg(std::uint32_t offset) const override;

 private:
  template <typename S>
  static auto tied(S& s) {
    return std::tie(s.phase_, s.shift_, s.shift_full_, s.reading_, s.sr1_seen_, s.pos_ack_, s.last_acked_,
                    s.stop_pending_, s.timer_.state(), s.addr_read_, s.sl_, s.sl_done_, s.sl_addressed_,
                    s.sl_timer_.state());
  }
  [[nodiscard]] std::any save_own() const override { return pack(tied(*this)); }
  void restore_own(const std::any& state) override { unpack(tied(*this), state); }
  enum Action : std::uint16_t { kStep, kSlaveStep };
  // The slave side, as the outside master's transfer goes: its address
  // byte on the wire, the clock held after ADDR, a byte coming in, the
  // clock held with a byte in the shift register (BTF), waiting for DR
  // (transmitter), a byte going out, STOP on the wire.
  enum Slave : std::uint8_t { kSlIdle, kSlAddress, kSlAddrHeld, kSlRx, kSlRxHeld, kSlTxWait, kSlTx, kSlStop };
  enum Phase : std::uint8_t { kIdle, kStarting, kSb, kAddress, kAddressDone, kSending, kReceiving, kHeld, kStopping };
  [[nodiscard]] Picos bit_time() const;
  void step();
  void start_byte_out();
  void start_byte_in();
  void after_address_cleared();
  void do_stop();
  void update();
  void slave_step();
  void slave_addr_cleared();
  void slave_next_rx();
  void slave_rx_acked();
  void slave_load_tx();
  void slave_stop();

  const I2cInstance& inst_;
  Bus bus_;
  std::function<bool()> dma_last_;
  Phase phase_ = kIdle;
  std::uint8_t shift_ = 0;
  bool shift_full_ = false;  // a received byte waits in the shift register (BTF)
  bool reading_ = false;     // master receiver
  bool addr_read_ = false;
  std::uint32_t sr1_seen_ = 0;
  bool pos_ack_ = false, last_acked_ = false, stop_pending_ = false;
  Timer timer_;
  I2cBusMaster* master_ = nullptr;
  Slave sl_ = kSlIdle;
  std::uint32_t sl_done_ = 0;  // bytes of the master's transfer done
  bool sl_addressed_ = false;  // this block acknowledged the transfer's address
  Timer sl_timer_;
};

}  // namespace vbsim::dev
