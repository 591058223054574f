// The GDB remote protocol for one connected client, as GDB 13 speaks it to
// a bare-metal Cortex-M3 stub: bytes in, replies out through a callback,
// commands carried out on a Target. No sockets and no board here.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "rsp.hpp"
#include "target.hpp"

namespace vbsim::gdb {

class Protocol {
 public:
  // Largest packet accepted and offered (qSupported PacketSize).
  static constexpr std::size_t kPacketSize = 16384;

  using Send = std::function<void(std::string_view bytes)>;
  Protocol(Target& target, Send send);

  // Bytes from the client.
  void feed(std::string_view bytes);
  // The target halted after a resume (or an interrupt): sends the stop reply.
  void stopped(const StopInfo& stop);

  [[nodiscard]] bool running() const { return running_; }
  // After a detach or kill: the connection should be closed.
  [[nodiscard]] bool finished() const { return finished_; }
  // A packet has begun and not ended.
  [[nodiscard]] bool mid_packet() const { return reader_.mid_packet(); }

  // Target description and memory map served through qXfer.
  [[nodiscard]] static const std::string& target_xml();
  [[nodiscard]] static const std::string& memory_map_xml();

 private:
  void handle(const std::string& packet);
  void reply(std::string_view payload);
  void send_output(std::string_view text);  // O packets
  [[nodiscard]] std::string stop_reply(const StopInfo& stop) const;
  void start(const Resume& how);

  std::string read_registers();
  std::string write_registers(std::string_view hex);
  std::string read_memory(std::string_view args);
  std::string write_memory(std::string_view args, bool binary);
  std::string breakpoint(std::string_view args, bool insert);
  std::string xfer(std::string_view args);
  std::string v_packet(const std::string& packet);
  std::string monitor(std::string_view hex);

  Target& target_;
  Send send_;
  PacketReader reader_{kPacketSize};
  std::string last_reply_;
  bool ack_mode_ = true;
  bool running_ = false;
  bool finished_ = false;
  bool swbreak_ = false, hwbreak_ = false;  // stop reasons the client understands
  StopInfo last_stop_{};
};

}  // namespace vbsim::gdb
