// The parts the board can carry on its SPI and I2C buses: datasheet-style
// behaviour of the common 25-series NOR flash, the 24C02-class EEPROM and
// an LM75-class temperature sensor, plus a MOSI-to-MISO wire.
#include "vbsim/parts.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <tuple>

#include "core/snapshot_codec.hpp"

namespace vbsim {

// ---------------------------------------------------------------- file backing

BackingFile::BackingFile(std::filesystem::path path, std::vector<std::uint8_t>& data, std::uint8_t erased)
    : path_(std::move(path)) {
  // An existing file must hold exactly as many bytes as the part and is loaded into data. With no
  // file, data is set to the erased value and a new file is written from it. Every failure throws
  // std::runtime_error, naming the path.
  std::error_code ec;
  const std::string name = path_.string();
  if (std::filesystem::exists(path_, ec)) {
    const auto size = std::filesystem::file_size(path_, ec);
    if (ec) throw std::runtime_error(name + ": cannot read its size: " + ec.message());
    if (size != data.size())
      throw std::runtime_error(name + " holds " + std::to_string(size) + " bytes; the part holds " +
                               std::to_string(data.size()));
    // The file has already been checked to hold data.size() bytes, so a short read here means it
    // could not be read.
    std::ifstream in(path_, std::ios::binary);
    if (!in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size())))
      throw std::runtime_error(name + ": cannot be read");
    // Opening in in|out mode does not truncate the file, so this only checks that later store
    // calls will be able to write it.
    std::ofstream probe(path_, std::ios::binary | std::ios::in | std::ios::out);
    if (!probe) throw std::runtime_error(name + ": cannot be written");
    return;
  }
  // A new file starts as a blank part, for example all 0xFF for the flash and the EEPROM.
  std::fill(data.begin(), data.end(), erased);
  std::ofstream out(path_, std::ios::binary);
  if (!out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size())))
    throw std::runtime_error(name + ": cannot be created");
}

// This writes bytes [from, from+n) of data to the same offset in the file. It does nothing for a
// default BackingFile with no path, or when n is zero.
void BackingFile::store(const std::vector<std::uint8_t>& data, std::size_t from, std::size_t n) const {
  if (path_.empty() || n == 0) return;
  // Opening in in|out mode keeps the rest of the file, whereas plain out would truncate it to the
  // written range.
  std::ofstream out(path_, std::ios::binary | std::ios::in | std::ios::out);
  out.seekp(static_cast<std::streamoff>(from));
  out.write(reinterpret_cast<const char*>(data.data() + from), static_cast<std::streamsize>(n));
}

namespace {

// A part's contents, shared with the snapshots taken of it: a snapshot
// keeps the array as it was by holding it, and the part copies it only when
// it next changes it while a snapshot still holds it. A history of hundreds
// of snapshots of a flash that does not change then holds one array.
class Contents {
 public:
  using Shared = std::shared_ptr<const std::vector<std::uint8_t>>;
  // Starts unshared, holding one array of size bytes, each set to erased.
  Contents(std::size_t size, std::uint8_t erased) : data_(std::make_shared<std::vector<std::uint8_t>>(size, erased)) {}
  [[nodiscard]] const std::vector<std::uint8_t>& get() const { return *data_; }
  [[nodiscard]] std::size_t size() const { return data_->size(); }
  // The array to change: its own, copied first if a snapshot holds it.
  std::vector<std::uint8_t>& change() {
    // Every snapshot taken through share() raises the count above one, so the first change after a
    // save copies the array and the snapshot keeps the old bytes.
    if (data_.use_count() > 1) data_ = std::make_shared<std::vector<std::uint8_t>>(*data_);
    return *data_;
  }
  [[nodiscard]] Shared share() const { return data_; }
  // Back as a snapshot had them (a reverse step, a checkpoint resumed),
  // and the file with them.
  void restore(const Shared& saved, const BackingFile& file) {
    // An identical array needs no file write. This holds whether it is the same shared array or an
    // equal copy, such as one loaded from a checkpoint.
    if (saved == data_ || *saved == *data_) return;
    // Held by the snapshot too, so the next change copies it first.
    data_ = std::const_pointer_cast<std::vector<std::uint8_t>>(saved);
    // The whole array goes to the file, because which bytes differ is not tracked.
    if (file.used()) file.store(*data_, 0, data_->size());
  }

 private:
  std::shared_ptr<std::vector<std::uint8_t>> data_;
};

// ---------------------------------------------------------------- 25-series NOR flash

class NorFlash final : public SpiPart {
 public:
  NorFlash(std::uint32_t size, std::array<std::uint8_t, 3> id, const std::filesystem::path& file, NorFlashTiming t)
      : data_(size, 0xFF), id_(id), timing_(t) {
    // A power of two lets mask() wrap addresses with a single AND. With the 64 KiB floor, a 64 KiB
    // block erase stays inside the array. For example, 0x30000 fails the power-of-two test and
    // 0x8000 fails the floor.
    if (size == 0 || (size & (size - 1)) != 0 || size < 64 * 1024)
      throw std::invalid_argument("a NOR flash's size is a power of two of at least 64 KiB");
    // change() is safe here because nothing shares the fresh array yet, so the file is read
    // straight into the part's own bytes.
    if (!file.empty()) file_ = BackingFile(file, data_.change(), 0xFF);
  }
  [[nodiscard]] std::string_view kind() const override { return "nor-flash"; }
  [[nodiscard]] std::span<const std::uint8_t> contents() const override { return data_.get(); }

  // Selecting starts a new command at byte 0. Deselecting ends it, and finish() applies any
  // write-type command then.
  void select(bool selected, Picos now) override {
    if (selected) {
      s_.pos = 0;
      s_.cmd = 0;
      return;
    }
    finish(now);
  }

  // Returns the MISO byte for the byte in. Per selection, byte 0 is the opcode, and later bytes
  // are counted by s_.pos.
  std::uint8_t exchange(std::uint8_t in, Picos now) override {
    const bool busy = now < s_.busy_until;
    // WEL is cleared lazily: busy() only marks it, and the first byte seen after the busy time
    // ends clears it.
    if (!busy && s_.wel_clear_pending) {
      s_.wel = false;
      s_.wel_clear_pending = false;
    }
    const std::uint32_t pos = s_.pos++;
    if (pos == 0) {
      s_.cmd = in;
      s_.addr = 0;
      page_.clear();
      return 0xFF;
    }
    // While a program or erase runs only the status register answers.
    if (busy && s_.cmd != 0x05) return 0xFF;
    switch (s_.cmd) {
      // The three ID bytes repeat for as long as the host keeps clocking.
      case 0x9F: return id_.at((pos - 1) % 3);
      case 0x05: return status(now);
      case 0x03:
      case 0x0B: {
        // Bytes 1 to 3 shift in a 24-bit big-endian address. For example, 0x01 0x23 0x45 gives
        // 0x012345.
        if (pos <= 3) {
          s_.addr = (s_.addr << 8) | in;
          return 0xFF;
        }
        if (s_.cmd == 0x0B && pos == 4) return 0xFF;  // the dummy byte
        // Reads run on past the last byte and wrap to address 0. For example, with a 64 KiB part,
        // 0xFFFF is followed by 0x0000.
        const std::uint8_t v = data_.get()[s_.addr & mask()];
        s_.addr = (s_.addr + 1) & mask();
        return v;
      }
      case 0x02:
        if (pos <= 3) {
          s_.addr = (s_.addr << 8) | in;
        } else if (page_.size() < 256) {
          page_.push_back(in);
        } else {  // past a page: the first bytes are overwritten in turn
          page_.erase(page_.begin());
          page_.push_back(in);
        }
        return 0xFF;
      case 0x20:
      case 0x52:
      case 0xD8:
      case 0x01:
        // Only the first three bytes after the opcode go into addr. For 0x01 these are the status
        // bytes, which finish() picks back out.
        if (pos <= 3) s_.addr = (s_.addr << 8) | in;
        return 0xFF;
      // Returns 0xFF through the three dummy bytes, then id_[2]-1 for every later byte.
      case 0xAB: return pos >= 4 ? id_[2] - 1 : 0xFF;  // device ID after three dummy bytes
      // After three address bytes, the reply alternates id_[0] and id_[2]-1.
      case 0x90: return pos >= 4 ? ((pos - 4) % 2 == 0 ? id_[0] : static_cast<std::uint8_t>(id_[2] - 1)) : 0xFF;
      default: return 0xFF;
    }
  }

  [[nodiscard]] std::any save() const override {
    codec::enroll<Saved, Wire>();
    // The snapshot shares the contents array rather than copying it, so saving is cheap until the
    // part next changes the array.
    return Saved{data_.share(), page_, s_};
  }
  void restore(const std::any& state) override {
    const auto& [data, page, s] = std::any_cast<const Saved&>(state);
    data_.restore(data, file_);
    page_ = page;
    s_ = s;
  }

 private:
  struct State {
    std::uint8_t cmd = 0;
    std::uint32_t pos = 0, addr = 0;
    bool wel = false, wel_clear_pending = false;
    std::uint8_t sr_bits = 0;  // block protect bits as written (not enforced)
    Picos busy_until = 0;
    static auto fields(auto& s) {
      return std::tie(s.cmd, s.pos, s.addr, s.wel, s.wel_clear_pending, s.sr_bits, s.busy_until);
    }
  };
  using Saved = std::tuple<Contents::Shared, std::vector<std::uint8_t>, State>;
  // How checkpoint files hold it (the contents once went as a copy).
  using Wire = std::tuple<std::vector<std::uint8_t>, std::vector<std::uint8_t>, State>;
  std::vector<std::uint8_t> page_;  // the page program's bytes so far
  // For a power-of-two size this keeps the low bits. For example, 1 MiB gives 0xFFFFF.
  [[nodiscard]] std::uint32_t mask() const { return static_cast<std::uint32_t>(data_.size() - 1); }
  std::uint8_t status(Picos now) const {
    const bool busy = now < s_.busy_until;
    // This matches the lazy clear in exchange() and finish(): a pending clear whose busy time has
    // passed already reads as 0.
    const bool wel = s_.wel && !(s_.wel_clear_pending && !busy);
    // Bit 0 is busy and bit 1 is WEL. Any stored bits from sr_bits are ORed in.
    return static_cast<std::uint8_t>((busy ? 1u : 0u) | (wel ? 2u : 0u) | s_.sr_bits);
  }
  void busy(Picos now, Picos d) {
    s_.busy_until = now + d;
    s_.wel_clear_pending = true;  // WEL clears when the operation ends
  }
  void erase(std::uint32_t size, Picos now, Picos d) {
    // Aligns the address down to the erase size. For example, 0x12345 with a 4096-byte sector
    // gives 0x12000.
    const std::uint32_t from = (s_.addr & mask()) & ~(size - 1);
    std::vector<std::uint8_t>& bytes = data_.change();
    std::fill_n(bytes.begin() + from, size, 0xFF);
    file_.store(bytes, from, size);
    busy(now, d);
  }
  // The command ends with chip select going high: programs and erases start then.
  void finish(Picos now) {
    // At this point pos is the number of bytes exchanged in the selection, counting the opcode.
    const std::uint32_t pos = s_.pos;
    s_.pos = 0;
    // A selection with no bytes does nothing. A command that ends while the part is still busy is
    // dropped.
    if (pos == 0 || now < s_.busy_until) return;
    if (s_.wel_clear_pending) {
      s_.wel = false;
      s_.wel_clear_pending = false;
    }
    switch (s_.cmd) {
      case 0x06:
        // Only a lone opcode byte sets WEL. A longer 0x06 sequence is ignored.
        if (pos == 1) s_.wel = true;
        break;
      case 0x04: s_.wel = false; break;
      case 0x01:
        if (s_.wel && pos >= 2) {
          // addr holds up to three bytes with the first data byte on top. With 1, 2 or 3 data
          // bytes (pos 2 to 4), the shift is 0, 8 or 16, which brings that byte down. Then only
          // bits 0x9C are kept.
          s_.sr_bits = static_cast<std::uint8_t>((s_.addr >> (8 * (pos - 2))) & 0x9C);  // first data byte
          busy(now, timing_.status_write);
        }
        break;
      case 0x02:
        // Needs the opcode and three address bytes. Zero data bytes still store the page and set
        // busy.
        if (s_.wel && pos >= 4) {
          // Bits go only from 1 to 0; the address wraps within its 256-byte page.
          const std::uint32_t page = (s_.addr & mask()) & ~0xFFu;
          std::uint32_t col = s_.addr & 0xFFu;
          // page_ keeps only the last 256 bytes, so the start column moves by the number of bytes
          // dropped. For example, column 0x10 with 300 data bytes gives pos-4 = 300, an overflow
          // of 44, and a start of 0x3C.
          if (pos - 4 > 256) col = (col + (pos - 4 - 256)) & 0xFFu;
          std::vector<std::uint8_t>& d = data_.change();
          for (std::uint8_t b : page_) {
            // AND models NOR programming: a 0 written clears a bit, and a 1 leaves the bit as it
            // was.
            d[page + col] &= b;
            col = (col + 1) & 0xFFu;
          }
          // The whole 256-byte page is stored, since the wrapped bytes can land anywhere within
          // it.
          file_.store(d, page, 256);
          busy(now, timing_.page_program);
        }
        break;
      case 0x20:
        // Exactly three address bytes are required. Erases with fewer or more bytes are ignored.
        if (s_.wel && pos == 4) erase(4096, now, timing_.sector_erase);
        break;
      case 0x52:
        if (s_.wel && pos == 4) erase(32768, now, timing_.block32_erase);
        break;
      case 0xD8:
        if (s_.wel && pos == 4) erase(65536, now, timing_.block64_erase);
        break;
      case 0xC7:
      case 0x60:
        // A chip erase takes only the opcode, so any further byte cancels it.
        if (s_.wel && pos == 1) {
          std::vector<std::uint8_t>& d = data_.change();
          std::fill(d.begin(), d.end(), 0xFF);
          file_.store(d, 0, d.size());
          busy(now, timing_.chip_erase);
        }
        break;
      default: break;
    }
  }

  Contents data_;
  std::array<std::uint8_t, 3> id_;
  NorFlashTiming timing_;
  BackingFile file_;
  State s_;
};

class Loopback final : public SpiPart {
 public:
  [[nodiscard]] std::string_view kind() const override { return "loopback"; }
  void select(bool, Picos) override {}
  // Whatever the master sends comes back in the same exchange. There is no state, so save and
  // restore hold nothing.
  std::uint8_t exchange(std::uint8_t mosi, Picos) override { return mosi; }
  [[nodiscard]] std::any save() const override { return {}; }
  void restore(const std::any&) override {}
};

// ---------------------------------------------------------------- 24C02-class EEPROM

class Eeprom final : public I2cPart {
 public:
  Eeprom(std::uint8_t address, const std::filesystem::path& file, Picos write_cycle)
      : address_(address), data_(kSize, 0xFF), write_cycle_(write_cycle) {
    // A file that exists must be exactly kSize (256) bytes long.
    if (!file.empty()) file_ = BackingFile(file, data_.change(), 0xFF);
  }
  [[nodiscard]] std::string_view kind() const override { return "eeprom"; }
  [[nodiscard]] std::uint8_t address() const override { return address_; }
  [[nodiscard]] std::span<const std::uint8_t> contents() const override { return data_.get(); }
  bool start(bool read, Picos now) override {
    // The address is refused while the write cycle runs, so a master polling for an ACK sees the
    // cycle end.
    if (now < s_.busy_until) return false;  // in its write cycle: no ACK (the polling answer)
    // A write start clears the latched page. A read start keeps addr, so a write of just the word
    // address followed by a repeated-start read reads from that address.
    s_.writing = !read;
    s_.got_word_address = false;
    page_.clear();
    return true;
  }
  bool write(std::uint8_t byte, Picos) override {
    // The first byte after a write start is the word address. It is acknowledged and sets addr
    // without latching any data.
    if (!s_.got_word_address) {
      s_.addr = byte;
      s_.got_word_address = true;
      return true;
    }
    // Data is latched into the page buffer; the address wraps within the page.
    page_.emplace_back(s_.addr, byte);
    // Only the low three bits advance. For example, 0x0E goes to 0x0F, then 0x0F goes to 0x08.
    // Bytes past eight land on addresses already latched.
    s_.addr = static_cast<std::uint8_t>((s_.addr & ~(kPage - 1)) | ((s_.addr + 1) & (kPage - 1)));
    return true;
  }
  std::uint8_t read(Picos) override {
    const std::uint8_t v = data_.get()[s_.addr];
    // The uint8_t cast wraps 0xFF back to 0x00 across the whole 256 bytes.
    s_.addr = static_cast<std::uint8_t>(s_.addr + 1);  // sequential reads wrap at the array's end
    return v;
  }
  void stop(Picos now) override {
    if (!s_.writing || page_.empty()) return;
    std::vector<std::uint8_t>& d = data_.change();
    // Latched pairs are applied in order, so a repeated address keeps the byte sent last.
    for (const auto& [a, b] : page_) d[a] = b;
    // Every latched address shares the first one's page, because addr wraps within it. So storing
    // that one page covers all the changes.
    const std::size_t page = page_.front().first & ~(kPage - 1);
    file_.store(d, page, kPage);
    page_.clear();
    // The write cycle starts only after a stop that wrote data. A stop after just the word address
    // starts nothing.
    s_.busy_until = now + write_cycle_;
  }
  [[nodiscard]] std::any save() const override {
    codec::enroll<Saved, Wire>();
    return Saved{data_.share(), page_, s_};
  }
  void restore(const std::any& state) override {
    const auto& [data, page, s] = std::any_cast<const Saved&>(state);
    data_.restore(data, file_);
    page_ = page;
    s_ = s;
  }

 private:
  static constexpr std::size_t kSize = 256, kPage = 8;
  struct State {
    std::uint8_t addr = 0;
    bool writing = false, got_word_address = false;
    Picos busy_until = 0;
    static auto fields(auto& s) { return std::tie(s.addr, s.writing, s.got_word_address, s.busy_until); }
  };
  using Page = std::vector<std::pair<std::uint8_t, std::uint8_t>>;  // latched (address, byte)
  using Saved = std::tuple<Contents::Shared, Page, State>;
  using Wire = std::tuple<std::vector<std::uint8_t>, Page, State>;  // as checkpoint files hold it
  Page page_;
  std::uint8_t address_;
  Contents data_;
  Picos write_cycle_;
  BackingFile file_;
  State s_;
};

// ---------------------------------------------------------------- LM75-class sensor

class Lm75 final : public TemperatureSensor {
 public:
  Lm75(std::uint8_t address, double celsius) : address_(address) { set_temperature(celsius); }
  [[nodiscard]] std::string_view kind() const override { return "lm75"; }
  [[nodiscard]] std::uint8_t address() const override { return address_; }
  void set_temperature(double c) override {
    // Nine bits, two's complement, 0.5 C a step, in the top of 16.
    const long halves = std::lround(std::clamp(c, -55.0, 125.0) * 2);
    s_.temp = static_cast<std::uint16_t>(static_cast<std::int16_t>(halves * 128));
    compare();
  }
  [[nodiscard]] bool os_active() const override { return s_.os; }
  bool start(bool read, Picos) override {
    s_.n = 0;
    s_.reading = read;
    return true;
  }
  bool write(std::uint8_t byte, Picos) override {
    // The first byte of every write picks the register with its low two bits: 0 temperature, 1
    // configuration, 2 hysteresis, 3 over-temperature.
    if (s_.n == 0) s_.pointer = byte & 3u;
    else if (s_.pointer == 1) s_.conf = byte;
    else if (s_.pointer >= 2) {
      // A write to the temperature register with pointer 0 changes only the pointer.
      std::uint16_t& r = s_.pointer == 2 ? s_.hyst : s_.tos;
      // The second byte is the high byte and replaces the register, clearing the low byte. A third
      // or later byte keeps only its top bit as the half-degree.
      r = s_.n == 1 ? static_cast<std::uint16_t>(byte << 8)
                    : static_cast<std::uint16_t>((r & 0xFF00u) | (byte & 0x80u));
    }
    ++s_.n;
    compare();
    return true;
  }
  std::uint8_t read(Picos) override {
    const unsigned i = s_.n++;
    // The configuration register answers every read byte.
    if (s_.pointer == 1) return s_.conf;
    const std::uint16_t v = s_.pointer == 0 ? s_.temp : s_.pointer == 2 ? s_.hyst : s_.tos;
    // Reads start with the high byte because start() resets n, then alternate high and low bytes.
    return static_cast<std::uint8_t>(i % 2 == 0 ? v >> 8 : v & 0xFF);
  }
  void stop(Picos) override {}
  [[nodiscard]] std::any save() const override {
    codec::enroll<State>();
    return s_;
  }
  void restore(const std::any& state) override { s_ = std::any_cast<const State&>(state); }

 private:
  struct State {
    // The defaults use the temperature register's format, degrees times 256: 75 C for hysteresis
    // and 80 C for the over-temperature limit.
    std::uint16_t temp = 0, hyst = 75u << 8, tos = 80u << 8;
    std::uint8_t pointer = 0, conf = 0;
    unsigned n = 0;
    bool reading = false, os = false;
    static auto fields(auto& s) { return std::tie(s.temp, s.hyst, s.tos, s.pointer, s.conf, s.n, s.reading, s.os); }
  };
  // Comparator mode: active above Tos until below Thyst.
  void compare() {
    // The registers are compared as signed 16-bit values, so readings below zero order correctly.
    // Between hysteresis and the limit, os keeps its last value.
    const auto t = static_cast<std::int16_t>(s_.temp);
    if (t > static_cast<std::int16_t>(s_.tos)) s_.os = true;
    else if (t < static_cast<std::int16_t>(s_.hyst)) s_.os = false;
  }
  std::uint8_t address_;
  State s_;
};

}  // namespace

std::unique_ptr<SpiPart> make_nor_flash(std::uint32_t size_bytes, std::array<std::uint8_t, 3> jedec_id,
                                        const std::filesystem::path& file, NorFlashTiming timing) {
  // Throws std::invalid_argument for a bad size and std::runtime_error for a backing file that
  // cannot be used.
  return std::make_unique<NorFlash>(size_bytes, jedec_id, file, timing);
}

std::unique_ptr<SpiPart> make_spi_loopback() { return std::make_unique<Loopback>(); }

}  // namespace vbsim

namespace vbsim {
std::unique_ptr<I2cPart> make_eeprom_24c02(std::uint8_t address, const std::filesystem::path& file, Picos write_cycle) {
  // An empty path leaves the EEPROM without a file, and its contents then live only in memory and
  // in snapshots.
  return std::make_unique<Eeprom>(address, file, write_cycle);
}
std::unique_ptr<TemperatureSensor> make_lm75(std::uint8_t address, double celsius) {
  return std::make_unique<Lm75>(address, celsius);
}

namespace {
class BusMaster final : public I2cBusMaster {
 public:
  explicit BusMaster(Picos bit_time) : bit_time_(bit_time) {}
  void queue(I2cMasterTransfer t) override {
    queue_.push_back(std::move(t));
    // wake_, when set through on_queue, is called after every transfer is added.
    if (wake_) wake_();
  }
  [[nodiscard]] const std::vector<I2cMasterResult>& results() const override { return done_; }
  [[nodiscard]] Picos bit_time() const override { return bit_time_; }
  [[nodiscard]] const I2cMasterTransfer* current() const override {
    // Transfers run in queue order. Null means every queued transfer has finished.
    return next_ < queue_.size() ? &queue_[next_] : nullptr;
  }
  I2cMasterResult& result() override { return now_; }
  // Moves the result being built into done_, so results line up with the queue by index. It then
  // resets the result and moves to the next transfer.
  void finish() override {
    done_.push_back(now_);
    now_ = {};
    ++next_;
  }
  void on_queue(std::function<void()> fn) override { wake_ = std::move(fn); }
  using Saved =
      std::tuple<std::vector<std::tuple<std::uint8_t, bool, std::vector<std::uint8_t>, std::uint32_t>>, std::size_t,
                 std::vector<std::tuple<bool, std::vector<std::uint8_t>, std::vector<std::uint8_t>, Picos, Picos>>,
                 std::tuple<bool, std::vector<std::uint8_t>, std::vector<std::uint8_t>, Picos, Picos>>;
  // The queue, the position, the finished results and the result in progress all become plain
  // tuples, so a restore can rebuild the master exactly.
  [[nodiscard]] std::any save() const override {
    codec::enroll<Saved>();
    Saved s;
    for (const auto& t : queue_) std::get<0>(s).emplace_back(t.address, t.read, t.write, t.read_count);
    std::get<1>(s) = next_;
    for (const auto& r : done_) std::get<2>(s).push_back(pack(r));
    std::get<3>(s) = pack(now_);
    return s;
  }
  void restore(const std::any& state) override {
    const auto& s = std::any_cast<const Saved&>(state);
    queue_.clear();
    for (const auto& [a, rd, w, n] : std::get<0>(s)) queue_.push_back({a, rd, w, n});
    next_ = std::get<1>(s);
    done_.clear();
    for (const auto& r : std::get<2>(s)) done_.push_back(unpack(r));
    now_ = unpack(std::get<3>(s));
  }

 private:
  // Acknowledges as bytes: the codec takes plain sequences.
  using Packed = std::tuple<bool, std::vector<std::uint8_t>, std::vector<std::uint8_t>, Picos, Picos>;
  static Packed pack(const I2cMasterResult& r) {
    // The per-byte acknowledge flags are stored as a vector<bool>, and are copied here as one byte
    // per flag.
    return {r.address_acked, std::vector<std::uint8_t>(r.acked.begin(), r.acked.end()), r.read, r.start, r.end};
  }
  static I2cMasterResult unpack(const Packed& p) {
    const auto& a = std::get<1>(p);
    return {std::get<0>(p), std::vector<bool>(a.begin(), a.end()), std::get<2>(p), std::get<3>(p), std::get<4>(p)};
  }
  Picos bit_time_;
  std::vector<I2cMasterTransfer> queue_;
  std::size_t next_ = 0;
  std::vector<I2cMasterResult> done_;
  I2cMasterResult now_;
  std::function<void()> wake_;
};
}  // namespace

std::unique_ptr<I2cBusMaster> make_i2c_master(Picos bit_time) { return std::make_unique<BusMaster>(bit_time); }

}  // namespace vbsim
