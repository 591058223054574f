// voltbench-sim with its GDB server as a child process, and the clients
// that talk to it: gdb-multiarch in batch mode and a raw packet socket.
// Every wait is bounded by a generous wall-clock limit; nothing here
// measures wall-clock time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vbsim::gdbtest {

using namespace std::chrono_literals;

std::string read_file(const std::string& path);
std::string temp_dir();

class SimProcess {
 public:
  // voltbench-sim --gdb 127.0.0.1:0 <args> IMAGE; waits for its port.
  SimProcess(const std::vector<std::string>& args, const std::string& image);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  [[nodiscard]] int port() const { return port_; }
  [[nodiscard]] std::string console() const { return read_file(dir_ + "/console"); }
  [[nodiscard]] std::string log() const { return read_file(dir_ + "/log"); }
  [[nodiscard]] bool running() const;
  bool wait_for_log(std::string_view text, std::chrono::seconds limit = 60s) const;
  bool wait_for_console(std::string_view text, std::size_t from = 0, std::chrono::seconds limit = 60s) const;
  // Ends it (SIGTERM) and returns its exit status.
  int stop();
  // Waits for it to end by itself; -1 if it has not within the limit.
  int wait_exit(std::chrono::seconds limit = 60s);

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int status_ = -1;
};

struct GdbRun {
  std::string output;  // stdout and stderr together
  bool timed_out = false;
};

// gdb-multiarch -batch on elf, connected to port, running the commands.
// interrupt_when: polled while GDB runs; once true, GDB gets a SIGINT (as
// from Ctrl-C).
GdbRun run_gdb(const std::string& elf, int port, const std::vector<std::string>& commands,
               const std::function<bool()>& interrupt_when = {}, std::chrono::seconds limit = 180s);

// A raw protocol client.
class RawClient {
 public:
  explicit RawClient(int port);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  void send(std::string_view bytes);
  // Bytes received until `want` bytes or a complete reply packet arrived
  // (or the peer closed, or the limit passed).
  std::string read_reply(std::chrono::seconds limit = 30s);
  // The payload of the next reply packet; console output (O packets) and
  // acknowledgements are skipped.
  std::string next_payload(std::chrono::seconds limit = 30s);
  // Sends a packet and returns next_payload().
  std::string ask(std::string_view body);
  // True once the server has closed the connection.
  bool closed_by_peer(std::chrono::seconds limit = 30s);
  void close();

 private:
  int fd_ = -1;
  std::string pending_;
};

std::string packet(std::string_view body);

// Runs a program to its end (bounded); returns its exit status and stderr.
std::pair<int, std::string> run_to_end(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s);

}  // namespace vbsim::gdbtest
