// Checkpoint files (--resume). The first input byte picks the layer:
//   even: the input is the whole file (the seal, the header, truncation);
//   odd:  a genuine checkpoint of a board that has run, its state patched
//         by the rest of the input (4-byte offset, 1-byte value pairs; the
//         first pair's offset, if large, cuts the state short) and sealed
//         again, as a file damaged before its checksum was written.
// What must hold: a snapshot or a one-line CheckpointError; a snapshot that
// is read is restored and the board runs a fixed stretch of time.
#include <openssl/evp.h>

#include <cstring>

#include "fuzz.hpp"
#include "vbsim/board.hpp"
#include "vbsim/checkpoint.hpp"

using namespace vbsim;

namespace {

// The file's layout as the reader expects it: magic, version, image digest,
// time, cycles, layout signature, state size; the state; its digest.
constexpr std::size_t kHeader = 8 + 4 + 32 + 8 + 8 + 8 + 8;
constexpr std::size_t kDigest = 32;
constexpr Picos kRun = 200'000'000;  // 200 us

struct Fixture {
  Board board{vbfuzz::image("core_console.elf")};
  std::string sha = file_sha256(vbfuzz::image("core_console.elf"));
  std::string genuine;
  Fixture() {
    board.run_for(3'000'000'000);  // past the console's first lines
    genuine = encode_checkpoint(board, board.snapshot(), sha);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

std::string sealed(std::string body_and_header) {
  const std::uint64_t n = body_and_header.size() - kHeader;
  std::memcpy(body_and_header.data() + kHeader - 8, &n, 8);
  unsigned char d[kDigest];
  unsigned len = 0;
  if (EVP_Digest(body_and_header.data(), body_and_header.size(), d, &len, EVP_sha256(), nullptr) != 1) std::abort();
  body_and_header.append(reinterpret_cast<const char*>(d), kDigest);
  return body_and_header;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fixture& f = fixture();
  if (size == 0) return 0;
  std::string file;
  if ((data[0] & 1) == 0) {
    file.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
  } else {
    std::string inner = f.genuine.substr(0, f.genuine.size() - kDigest);
    const std::size_t body = inner.size() - kHeader;
    for (std::size_t i = 1; i + 5 <= size; i += 5) {
      std::uint32_t at = 0;
      std::memcpy(&at, data + i, 4);
      if (i == 1 && at >= 0x80000000u) {
        inner.resize(kHeader + (at & 0x7FFFFFFFu) % (body + 1));
        continue;
      }
      if (inner.size() > kHeader) inner[kHeader + at % (inner.size() - kHeader)] = static_cast<char>(data[i + 4]);
    }
    file = sealed(std::move(inner));
  }
  Snapshot s;
  try {
    s = decode_checkpoint(f.board, file, f.sha, "fuzz.ckp");
  } catch (const CheckpointError& e) {
    FUZZ_CHECK(vbfuzz::one_line(e.what()), e.what());
    return 0;
  }
  // Read back: on a board of its own, as --resume does, then run.
  Board b(vbfuzz::image("core_console.elf"));
  try {
    b.restore(s);
  } catch (const std::exception& e) {
    FUZZ_CHECK(vbfuzz::one_line(e.what()), e.what());
    return 0;
  }
  b.run_for(kRun);
  return 0;
}
