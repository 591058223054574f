// A minimal Context for driving the peripheral models by hand: an event list,
// virtual time advanced explicitly, 4 KiB of RAM at 0x20000000 for DMA, and
// logs of interrupt levels and records.
#pragma once

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vbsim/devices.hpp"

namespace vbtest {

using vbsim::Picos;

class FakeBoard final : public vbsim::Context {
 public:
  struct Record {
    std::string kind, name;
    double value;
    Picos t;
  };
  struct Access {
    std::uint32_t addr;
    bool write;
  };

  // The peripherals are reset once here, so every model starts from its reset state before a test
  // touches it.
  explicit FakeBoard(const vbsim::DeviceOptions& opts = {}) : dev_(*this, opts) { dev_.reset(); }

  vbsim::Devices& dev() { return dev_; }

  // --- Context ---
  [[nodiscard]] Picos now() const override { return t_; }
  // A time equal to now() is accepted, so an event may be due at once. seq_ is bumped once and
  // used as both the tie-break order and the returned id, so ids start at 1 and are never reused.
  vbsim::EventId schedule_at(Picos t, vbsim::EventTarget target) override {
    if (t < t_) throw std::logic_error("event scheduled in the past");
    events_.push_back({t, ++seq_, seq_, target});
    return seq_;
  }
  void cancel(vbsim::EventId id) override {
    // Cancelling an id that has already fired, or was never issued, removes nothing.
    std::erase_if(events_, [id](const Ev& e) { return e.id == id; });
  }
  void set_irq_level(int irqn, bool high) override {
    // at() throws for a line outside 0..63. Every call is logged, even one that leaves the level
    // unchanged.
    irq_.at(static_cast<std::size_t>(irqn)) = high;
    irq_log_.push_back({irqn, high, t_});
  }
  [[nodiscard]] const vbsim::Clocks& clocks() const override { return clocks_; }
  void set_clocks(const vbsim::Clocks& c) override { clocks_ = c; }
  // RAM is tried before the peripherals. value is zeroed first, so a 1- or 2-byte read leaves the
  // upper bytes 0. false means no RAM and no peripheral window holds the address.
  bool bus_read(std::uint32_t addr, unsigned size, std::uint32_t& value) override {
    if (in_ram(addr, size)) {
      value = 0;
      std::memcpy(&value, &ram_[addr - kRam], size);
      return true;
    }
    if (auto* p = owner(addr)) {
      value = p->read(addr - p->base(), size);
      return true;
    }
    return false;
  }
  bool bus_write(std::uint32_t addr, unsigned size, std::uint32_t value) override {
    if (in_ram(addr, size)) {
      std::memcpy(&ram_[addr - kRam], &value, size);
      // Only RAM writes are counted, which makes the count a tally of stores such as DMA results.
      // Peripheral writes are not counted.
      ram_writes_++;
      return true;
    }
    if (auto* p = owner(addr)) {
      p->write(addr - p->base(), size, value);
      return true;
    }
    return false;
  }
  void record(std::string_view kind, std::string_view name, double value) override {
    records_.push_back({std::string(kind), std::string(name), value, t_});
  }

  // --- driving ---
  // Runs every event up to and including time t, in order, then sets the clock to t.
  void run_until(Picos t) {
    for (;;) {
      // A linear search picks the earliest event, and equal times go in scheduling order. It is
      // repeated on every pass because a fired event may schedule new ones, and those run in this
      // same call if they are due by t.
      auto it = std::min_element(events_.begin(), events_.end(),
                                 [](const Ev& a, const Ev& b) { return a.t != b.t ? a.t < b.t : a.seq < b.seq; });
      if (it == events_.end() || it->t > t) break;
      // The event is copied out and erased before it fires, so a handler that schedules or cancels
      // never sees it still pending.
      Ev e = std::move(*it);
      events_.erase(it);
      // The clock is set to the event's own time first, so now() inside the handler is exact.
      // Example: with events at 5 and 10, run_until(7) fires only the first, then leaves the clock
      // at 7.
      t_ = e.t;
      ++events_run_;
      dev_.fire(e.target);
    }
    t_ = t;
  }
  void run_for(Picos d) { run_until(t_ + d); }

  // Processor-style register access (unclaimed offsets are logged, as the core does).
  std::uint32_t rd(std::uint32_t addr, unsigned size = 4) {
    auto* p = owner(addr);
    // Unlike bus_read, an offset the peripheral does not claim is logged and reads 0.
    if (p == nullptr || !p->claims(addr - p->base())) {
      unmodelled_.push_back({addr, false});
      return 0;
    }
    return p->read(addr - p->base(), size);
  }
  void wr(std::uint32_t addr, std::uint32_t v, unsigned size = 4) {
    auto* p = owner(addr);
    if (p == nullptr || !p->claims(addr - p->base())) {
      unmodelled_.push_back({addr, true});
      return;
    }
    p->write(addr - p->base(), size, v);
  }
  // This is a real read then write, so any side effect the peripheral has on a read happens too.
  void set_bits(std::uint32_t addr, std::uint32_t bits) { wr(addr, rd(addr) | bits); }

  std::uint16_t ram16(std::uint32_t addr) const {
    std::uint16_t v;
    std::memcpy(&v, &ram_[addr - kRam], 2);
    return v;
  }
  void poke_ram16(std::uint32_t addr, std::uint16_t v) { std::memcpy(&ram_[addr - kRam], &v, 2); }

  [[nodiscard]] bool irq(int n) const { return irq_.at(static_cast<std::size_t>(n)); }
  [[nodiscard]] std::size_t pending_events() const { return events_.size(); }
  [[nodiscard]] std::uint64_t events_run() const { return events_run_; }
  [[nodiscard]] std::uint64_t ram_writes() const { return ram_writes_; }
  [[nodiscard]] const std::vector<Record>& records() const { return records_; }
  // The matching records are returned as copies, in the order they were recorded.
  [[nodiscard]] std::vector<Record> records(std::string_view kind) const {
    std::vector<Record> r;
    for (const auto& x : records_)
      if (x.kind == kind) r.push_back(x);
    return r;
  }
  [[nodiscard]] const std::vector<Access>& unmodelled() const { return unmodelled_; }
  struct IrqChange {
    int irqn;
    bool high;
    Picos t;
  };
  [[nodiscard]] const std::vector<IrqChange>& irq_log() const { return irq_log_; }

  static constexpr std::uint32_t kRam = 0x20000000;

 private:
  struct Ev {
    Picos t;
    std::uint64_t seq;
    vbsim::EventId id;
    vbsim::EventTarget target;
  };
  // The whole access must fit in RAM. Example: kRam+4094 with size 4 ends at 4098, which is past
  // 4096, so it is false.
  bool in_ram(std::uint32_t addr, unsigned size) const { return addr >= kRam && addr + size <= kRam + ram_.size(); }
  vbsim::Peripheral* owner(std::uint32_t addr) {
    // The first peripheral whose half-open window [base, base+size) holds the address wins.
    for (auto* p : dev_.peripherals())
      if (addr >= p->base() && addr < p->base() + p->size()) return p;
    return nullptr;
  }

  Picos t_ = 0;
  std::uint64_t seq_ = 0, events_run_ = 0, ram_writes_ = 0;
  std::vector<Ev> events_;
  std::array<bool, 64> irq_{};
  std::vector<IrqChange> irq_log_;
  vbsim::Clocks clocks_;
  std::vector<Record> records_;
  std::vector<Access> unmodelled_;
  std::array<std::uint8_t, 4096> ram_{};
  vbsim::Devices dev_;  // last: built after everything it may call
};

}  // namespace vbtest
