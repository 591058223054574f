// A whole-board snapshot (see Board::snapshot): an immutable value, cheap to
// copy (copies share the saved state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "vbsim/device.hpp"

namespace vbsim {

class Snapshot {
 public:
  Snapshot() = default;
  [[nodiscard]] bool empty() const { return d_ == nullptr; }
  [[nodiscard]] Picos time() const;
  [[nodiscard]] std::uint64_t cycles() const;

  struct Data;

 private:
  friend class Board;
  friend struct SnapshotAccess;  // checkpoint files
  explicit Snapshot(std::shared_ptr<const Data> d) : d_(std::move(d)) {}
  std::shared_ptr<const Data> d_;
};

}  // namespace vbsim
