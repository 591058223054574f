// Helpers for the command-line tests: a reader for the VCD traces and the
// JSON the program writes, and a way to run it and capture what it says.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vbsim::cli::test {

// One variable of a trace and its values in time order ("1", "0", "r1.65",
// "b01000001", "bz"), the initial value at time 0 included.
struct VcdVar {
  std::string type;  // "real", "wire"
  unsigned width = 0;
  std::vector<std::pair<std::uint64_t, std::string>> changes;
};

struct Vcd {
  std::string timescale;
  std::map<std::string, VcdVar> vars;  // by name
  std::uint64_t end_time = 0;          // last time stamp
};

// Parses the VCD subset the writer produces; throws on anything malformed
// (time going backwards, unknown identifier code, unterminated section).
Vcd parse_vcd(const std::string& text);

// A JSON object, one level: values kept as their JSON text (numbers,
// true/false, null, arrays and objects as written; strings with quotes
// removed and escapes decoded).
using FlatJson = std::map<std::string, std::string>;
FlatJson parse_flat_json(const std::string& text);

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, stdin from /dev/null, and waits.
RunResult run(const std::vector<std::string>& argv);

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);

// A fresh empty directory under the test's temporary area.
std::string temp_dir();

}  // namespace vbsim::cli::test
