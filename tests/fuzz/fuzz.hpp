// What every fuzz target shares: the entry point libFuzzer and our own
// corpus runner call, and the checks that turn a broken promise into a crash
// the fuzzer keeps (a plain assert vanishes in release builds).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace vbfuzz {

[[noreturn]] inline void broken(const char* what, const char* file, int line, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: property broken: %s %.*s\n", file, line, what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

// An error the simulator answers with: one line of text, never empty.
inline bool one_line(std::string_view message) {
  return !message.empty() && message.find('\n') == std::string_view::npos;
}

inline std::string_view text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Where the cross-built test images are (their build folder).
inline std::string image(const char* name) { return std::string(VB_IMAGES_DIR) + "/" + name; }

}  // namespace vbfuzz

#define FUZZ_CHECK(cond, detail) ((cond) ? (void)0 : ::vbfuzz::broken(#cond, __FILE__, __LINE__, (detail)))
