// Parts on the chip's SPI and I2C buses, outside the chip: each a small
// model behind one of two interfaces, so more kinds can be added. The board
// (vbsim::Devices) owns the parts attached to it and calls them as the
// bus's lines move; a part sees only bytes, its select line and the time.
#pragma once

#include <any>
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vbsim/device.hpp"

namespace vbsim {

// A device on an SPI bus. Bytes are whole frames as the wire carries them
// (first bit on the wire = bit 7), exchanged full duplex.
class SpiPart {
 public:
  virtual ~SpiPart() = default;
  [[nodiscard]] virtual std::string_view kind() const = 0;
  // Chip select moved (true: selected, its line low).
  virtual void select(bool selected, Picos now) = 0;
  // One byte in on MOSI while selected; returns the byte it puts on MISO
  // (0xFF: it leaves MISO released, which the board's pull-up holds high).
  virtual std::uint8_t exchange(std::uint8_t mosi, Picos now) = 0;
  // Its contents for the outside (flash array, EEPROM): an empty span if none,
  // good until the part next changes them.
  [[nodiscard]] virtual std::span<const std::uint8_t> contents() const { return {}; }
  // Its whole state as a value, for the board's snapshots.
  [[nodiscard]] virtual std::any save() const = 0;
  virtual void restore(const std::any& state) = 0;
};

// A device on an I2C bus, addressed by its 7-bit address.
class I2cPart {
 public:
  virtual ~I2cPart() = default;
  [[nodiscard]] virtual std::string_view kind() const = 0;
  [[nodiscard]] virtual std::uint8_t address() const = 0;
  // START (or repeated START) followed by this part's address: whether it
  // acknowledges (a busy EEPROM does not), read = R/W bit.
  virtual bool start(bool read, Picos now) = 0;
  // A byte written to it: whether it acknowledges.
  virtual bool write(std::uint8_t byte, Picos now) = 0;
  // A byte it sends; ack: whether the master acknowledges it (more to come).
  virtual std::uint8_t read(Picos now) = 0;
  virtual void read_acked(bool ack) { (void)ack; }
  // STOP on the bus (after a transfer with this part).
  virtual void stop(Picos now) = 0;
  [[nodiscard]] virtual std::span<const std::uint8_t> contents() const { return {}; }
  [[nodiscard]] virtual std::any save() const = 0;
  virtual void restore(const std::any& state) = 0;
};

// A bus master outside the chip (another controller, a test driver),
// attached like any part; as a slave it answers no address. It addresses
// the chip's own I2C block, which answers as a slave: its transfers run one
// after another, each START, the address, the bytes (written, or read and
// acknowledged but for the last) and STOP, a byte and its acknowledge nine
// bit times, the clock held as long as the chip's block stretches it.
struct I2cMasterTransfer {
  std::uint8_t address = 0;  // 7-bit; 0 with write bytes: a general call
  bool read = false;
  std::vector<std::uint8_t> write;  // the bytes sent (read == false)
  std::uint32_t read_count = 0;     // the bytes asked for (read == true)
};
struct I2cMasterResult {
  bool address_acked = false;
  std::vector<bool> acked;         // each written byte's acknowledge
  std::vector<std::uint8_t> read;  // the bytes received
  Picos start = 0, end = 0;        // START and STOP on the bus
};
class I2cBusMaster : public I2cPart {
 public:
  [[nodiscard]] std::string_view kind() const override { return "master"; }
  [[nodiscard]] std::uint8_t address() const override { return 0x80; }  // none: outside 7 bits
  bool start(bool, Picos) override { return false; }
  bool write(std::uint8_t, Picos) override { return false; }
  std::uint8_t read(Picos) override { return 0xFF; }
  void stop(Picos) override {}
  // A transfer to run after those already queued.
  virtual void queue(I2cMasterTransfer t) = 0;
  // One result per finished transfer, in order.
  [[nodiscard]] virtual const std::vector<I2cMasterResult>& results() const = 0;
  [[nodiscard]] virtual Picos bit_time() const = 0;
  // The bus side, for the board: the transfer under way (nullptr: none).
  [[nodiscard]] virtual const I2cMasterTransfer* current() const = 0;
  [[nodiscard]] virtual I2cMasterResult& result() = 0;  // of the current transfer
  virtual void finish() = 0;                            // the current transfer ended with STOP
  // Told when a transfer is queued (the board wakes the block's slave side).
  virtual void on_queue(std::function<void()> fn) = 0;
};
// bit_time: the master's SCL period (10 us: 100 kHz).
std::unique_ptr<I2cBusMaster> make_i2c_master(Picos bit_time = 10 * kPicosPerMicro);

// Contents kept in a file across runs: read when the part is made (the
// file must exist with exactly the part's size, or not exist: then it is
// made, erased), written back as the part's contents change.
// std::runtime_error with the reason when the file cannot be used.
class BackingFile {
 public:
  BackingFile() = default;
  BackingFile(std::filesystem::path path, std::vector<std::uint8_t>& data, std::uint8_t erased);
  void store(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t n) const;
  [[nodiscard]] bool used() const { return !path_.empty(); }

 private:
  std::filesystem::path path_;
};

// 25-series SPI NOR flash: JEDEC ID (9F), read (03), fast read (0B), write
// enable/disable (06/04), status register read/write (05/01), page program
// (02), 4 KiB sector (20), 32 KiB (52) and 64 KiB (D8) block and chip
// (C7/60) erase, release from power-down/device ID (AB), manufacturer and
// device ID (90). Busy times are a datasheet's typical figures.
struct NorFlashTiming {
  Picos page_program = 700 * kPicosPerMicro;
  Picos sector_erase = 45 * kPicosPerMilli;
  Picos block32_erase = 120 * kPicosPerMilli;
  Picos block64_erase = 150 * kPicosPerMilli;
  Picos chip_erase = 5 * kPicosPerSecond;
  Picos status_write = 10 * kPicosPerMilli;
};
std::unique_ptr<SpiPart> make_nor_flash(std::uint32_t size_bytes = 2u << 20,
                                        std::array<std::uint8_t, 3> jedec_id = {0xEF, 0x40, 0x15},
                                        const std::filesystem::path& file = {}, NorFlashTiming timing = {});

// A wire from MOSI back to MISO: every byte comes back as it went out.
std::unique_ptr<SpiPart> make_spi_loopback();

// 24-series I2C EEPROM of the 24C02 class: 256 bytes in 8-byte pages,
// byte and page write (the address wraps within the page) with a 5 ms
// write cycle during which it does not acknowledge, current, random and
// sequential read (wrapping at the end of the array).
std::unique_ptr<I2cPart> make_eeprom_24c02(std::uint8_t address = 0x50, const std::filesystem::path& file = {},
                                           Picos write_cycle = 5 * kPicosPerMilli);

// LM75-class temperature sensor: temperature (0), configuration (1),
// hysteresis (2) and overtemperature (3) registers by the pointer
// register; the temperature from the board's setting, 9 bits (0.5 C).
class TemperatureSensor : public I2cPart {
 public:
  virtual void set_temperature(double celsius) = 0;
  // O.S. output (active low by default): the alert pin's level.
  [[nodiscard]] virtual bool os_active() const = 0;
};
std::unique_ptr<TemperatureSensor> make_lm75(std::uint8_t address = 0x48, double celsius = 25.0);

}  // namespace vbsim
