// Whole-board snapshots. Everything that makes up the board's state is a
// value somewhere (model registers and members, the event queue, the SCS
// blocks, the machine's counters and histories, RAM and flash, the
// processor's registers): a snapshot copies those values, restore assigns them
// back into the same objects, so the wiring between them stays bound.
#include "vbsim/snapshot.hpp"

#include <algorithm>
#include <any>
#include <array>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <tuple>

#include "core/machine.hpp"
#include "snapshot_data.hpp"
#include "vbsim/board.hpp"

namespace vbsim {

using core::Machine;
namespace mem = core::mem;
using snapshot_detail::tied;

Picos Snapshot::time() const { return d_ ? d_->time : 0; }
std::uint64_t Snapshot::cycles() const { return d_ ? d_->cycles : 0; }

Snapshot Board::snapshot() const {
  Machine& m = *impl_;
  if (m.clock.running() || m.clock.in_event()) throw std::logic_error("snapshot() from inside a run");
  if (m.clock.has_host_events())
    throw std::logic_error("snapshot() while a schedule_at() callback is pending: it cannot be part of a snapshot");
  auto d = std::make_shared<Snapshot::Data>();
  d->image = m.elf_path;
  if (!snap_flash_ || snap_flash_writes_ != m.map.flash_writes()) {
    snap_flash_ = std::make_shared<const std::vector<std::uint8_t>>(m.map.flash());
    snap_flash_writes_ = m.map.flash_writes();
  }
  d->flash = snap_flash_;
  d->ram = m.map.ram();
  d->cpu = m.st();
  d->stack_low = m.cpu.stack_low();
  d->machine = tied(m);
  d->keys = key_pressed_;
  d->obs = m.rec.observers();
  d->obs.callback = nullptr;
  d->scs = m.scs.save();
  d->devices = m.devices->save();
  d->mark = mark_;
  d->time = m.clock.now();
  d->cycles = m.clock.current_cycles();
  return Snapshot(std::move(d));
}

void Board::restore(const Snapshot& s) {
  Machine& m = *impl_;
  if (m.clock.running() || m.clock.in_event()) throw std::logic_error("restore() from inside a run");
  if (!s.d_) throw std::invalid_argument("restore() of an empty snapshot");
  const Snapshot::Data& d = *s.d_;
  if (d.image != m.elf_path)
    throw std::invalid_argument("restore(): snapshot of " + d.image + ", not of " + m.elf_path);
  m.devices->restore(d.devices);  // checks the model set first, before anything changed
  const bool same_flash = d.flash == snap_flash_ && snap_flash_writes_ == m.map.flash_writes();
  if (!same_flash && *d.flash != m.map.flash()) {
    std::copy(d.flash->begin(), d.flash->end(), m.map.flash().begin());
    m.map.flash_changed(mem::kFlashBase, mem::kFlashSize);  // decoded from the other contents
  }
  m.map.note_flash_written();
  snap_flash_ = d.flash;  // what flash holds now
  snap_flash_writes_ = m.map.flash_writes();
  // RAM keeps its buffer: the processor reaches it in place (and checks
  // code it decoded there for changes itself).
  std::copy(d.ram.begin(), d.ram.end(), m.map.ram().begin());
  m.st() = d.cpu;
  m.cpu.reset_stack_low(d.stack_low);
  m.refresh_traps();
  tied(m) = d.machine;
  key_pressed_ = d.keys;
  core::Observers& obs = m.rec.observers();
  RecordFn listener = std::move(obs.callback);
  obs = d.obs;
  obs.callback = std::move(listener);
  m.scs.restore(d.scs);
  mark_ = d.mark;
}

}  // namespace vbsim
