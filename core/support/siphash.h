// SipHash-1-3 (one-shot and streaming), the per-process random hash keys and the splitmix64
// word mixer.
// Tested by tests/cpp/support/siphash_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tarvolk {

// The splitmix64 finaliser: a bijection of 64-bit words with full avalanche. For mixing words
// that are already spread or are machine payloads; does not allocate.
inline uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebull;
  x ^= x >> 31;
  return x;
}

// SipHash-1-3 of `len` bytes under the 128-bit key (k0, k1). Does not allocate.
uint64_t siphash13(const void* data, size_t len, uint64_t k0 = 0, uint64_t k1 = 0);

// Streaming SipHash-1-3: the result equals siphash13 of the concatenation of every byte
// written so far. Integers are written little-endian. finish() leaves the state untouched,
// so more bytes may follow. Does not allocate.
class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0);

  void write(const void* p, size_t n);
  void write_u8(uint8_t v) { write(&v, 1); }
  void write_u32(uint32_t v);
  void write_u64(uint64_t v);
  void write_i64(int64_t v) { write_u64(static_cast<uint64_t>(v)); }
  // The bytes of `s`, then 0xff, so that ("ab","c") and ("a","bc") hash apart.
  void write_str(std::string_view s) {
    write(s.data(), s.size());
    write_u8(0xff);
  }
  uint64_t finish() const;

 private:
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;     // pending bytes, little-endian, fewer than 8
  uint32_t ntail_ = 0;    // how many bytes of tail_ are pending
  uint64_t length_ = 0;   // total bytes written (only the low byte enters the hash)
};

struct SipKeys {
  uint64_t k0, k1;
};

// The keys of this process, drawn once from the OS random source at first use.
const SipKeys& process_sip_keys();

}  // namespace tarvolk
