// SipHash-1-3 (one-shot and streaming) and the per-process random hash keys.
// Tested by tests/cpp/support/siphash_test.cpp.
#include "core/support/siphash.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tarvolk {
namespace {

// Computes SipHash-1-3, which compresses each 8-byte little-endian word with one round and
// finishes with three rounds. siphash13 hashes a whole buffer in one call. SipHasher13 reaches the
// same result for the same bytes written in any pieces: it keeps up to seven pending bytes in
// tail_ and the total length in length_. finish leaves the state untouched, so writing may
// continue afterwards. process_sip_keys fills two key words once per process from getrandom, and
// mixes in the steady clock and a stack address if that falls short.
inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

// Reads bytes as little-endian on any host, so hashes agree across byte orders.
inline uint64_t load_le64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap64(v);
#endif
  return v;
}

// The message word goes into v3 before the round and into v0 after it.
inline void compress(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3, uint64_t m) {
  v3 ^= m;
  sip_round(v0, v1, v2, v3);
  v0 ^= m;
}

inline uint64_t finalize(uint64_t v0, uint64_t v1, uint64_t v2, uint64_t v3, uint64_t last) {
  compress(v0, v1, v2, v3, last);
  // Xoring 0xff into v2 separates finishing from compression.
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

constexpr uint64_t kInit0 = 0x736f6d6570736575ULL;
constexpr uint64_t kInit1 = 0x646f72616e646f6dULL;
constexpr uint64_t kInit2 = 0x6c7967656e657261ULL;
constexpr uint64_t kInit3 = 0x7465646279746573ULL;

}  // namespace

uint64_t siphash13(const void* data, size_t len, uint64_t k0, uint64_t k1) {
  uint64_t v0 = kInit0 ^ k0, v1 = kInit1 ^ k1, v2 = kInit2 ^ k0, v3 = kInit3 ^ k1;
  const auto* p = static_cast<const unsigned char*>(data);
  // Rounds len down to whole words; for len 13, one word is compressed and five bytes are left
  // over.
  const unsigned char* end = p + (len & ~size_t{7});
  for (; p != end; p += 8) compress(v0, v1, v2, v3, load_le64(p));
  // The top byte holds len's low byte and the leftover bytes sit below it; for len 13 that is 13
  // << 56 with bytes 8..12 in the low five bytes.
  uint64_t last = static_cast<uint64_t>(len & 0xff) << 56;
  for (size_t i = 0; i < (len & 7); ++i) last |= static_cast<uint64_t>(p[i]) << (8 * i);
  return finalize(v0, v1, v2, v3, last);
}

SipHasher13::SipHasher13(uint64_t k0, uint64_t k1)
    : v0_(kInit0 ^ k0), v1_(kInit1 ^ k1), v2_(kInit2 ^ k0), v3_(kInit3 ^ k1) {}

void SipHasher13::write(const void* data, size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += n;
  // Top up the pending word first.
  while (ntail_ != 0 && n != 0) {
    tail_ |= static_cast<uint64_t>(*p++) << (8 * ntail_);
    --n;
    if (++ntail_ == 8) {
      compress(v0_, v1_, v2_, v3_, tail_);
      tail_ = 0;
      ntail_ = 0;
    }
  }
  // This loop runs only once tail_ is empty or the input is used up, so words are read straight
  // from the input.
  for (; n >= 8; n -= 8, p += 8) compress(v0_, v1_, v2_, v3_, load_le64(p));
  for (size_t i = 0; i < n; ++i) tail_ |= static_cast<uint64_t>(p[i]) << (8 * i);
  // If any bytes remain here, ntail_ was zero, so the sum never exceeds seven.
  ntail_ = static_cast<uint32_t>(n) + ntail_;
}

void SipHasher13::write_u32(uint32_t v) {
  unsigned char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 4);
}

void SipHasher13::write_u64(uint64_t v) {
  // Compressing v directly equals writing its eight little-endian bytes.
  if (ntail_ == 0) {  // aligned: one compression, no byte shuffling
    length_ += 8;
    compress(v0_, v1_, v2_, v3_, v);
    return;
  }
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  write(b, 8);
}

uint64_t SipHasher13::finish() const {
  uint64_t last = tail_ | ((length_ & 0xff) << 56);
  return finalize(v0_, v1_, v2_, v3_, last);
}

const SipKeys& process_sip_keys() {
  // A function-local static, so the keys are made once and every call returns the same pair.
  static const SipKeys keys = [] {
    uint64_t buf[2] = {0, 0};
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(buf);
    while (got < sizeof buf) {
      ssize_t r = getrandom(bytes + got, sizeof buf - got, 0);
      // Retries after a signal; any other error or a zero return ends the loop.
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (got < sizeof buf) {  // no OS randomness: fall back on the clock and an address
      auto t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
      buf[0] ^= t * 0x9e3779b97f4a7c15ULL;
      buf[1] ^= reinterpret_cast<uintptr_t>(&got) ^ rotl(t, 29);
    }
    return SipKeys{buf[0], buf[1]};
  }();
  return keys;
}

}  // namespace tarvolk
