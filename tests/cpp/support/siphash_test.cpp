// Tests of core/support/siphash.{h,cpp}: known answers, streaming, process keys.
#include "core/support/siphash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tarvolk {
namespace {

std::string bytes_upto(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Zero keys: the answers CPython gives for hash(bytes) with PYTHONHASHSEED=0 (its bytes hash
// is SipHash-1-3 under zero keys, read as a signed number).
TEST(SipHash, ZeroKeyKnownAnswers) {
  struct Case {
    std::string data;
    int64_t python_hash;
  };
  const Case cases[] = {
      {"a", 4644417185603328019},
      {std::string("a\xff", 2), 8186225505942432243},
      {"ab", 6148830537548944441},
      {"abc", -4594863902769663758},
      {"abcdefg", 7904145750247929094},
      {"abcdefgh", 4574395652268504554},
      {"abcdefghi", -532774252720507163},
      {bytes_upto(15), -932606700130547222},
      {bytes_upto(16), -8542738587087157833},
      {bytes_upto(17), 5225236159122152477},
      {bytes_upto(63), 4061470857350050649},
      {bytes_upto(64), 8493894268803903686},
      {bytes_upto(256), 3579909164457460488},
      {"hello world\xff", 8170069951894177743},
      {std::string(1, '\0'), 7541581120933061747},
      {std::string(8, '\0'), -4800647303603446203},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(static_cast<int64_t>(siphash13(c.data.data(), c.data.size())), c.python_hash)
        << "length " << c.data.size();
  }
  EXPECT_EQ(siphash13("", 0), 0xd1fba762150c532cULL);  // (Python hashes b"" to 0 by fiat)
}

// Keyed answers from an independent implementation that agrees with the table above.
TEST(SipHash, KeyedKnownAnswers) {
  struct Case {
    std::string data;
    uint64_t k0, k1, expected;
  };
  const Case cases[] = {
      {"", 1, 2, 0x6bb1f8f8805663a0ULL},
      {std::string("a\xff", 2), 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 0x58ca0e5c1196493fULL},
      {bytes_upto(15), 0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, 0xd320d86d2a519956ULL},
      {bytes_upto(64), 0xdeadbeefcafebabeULL, 0x0123456789abcdefULL, 0x18fdc6826c6aa9b6ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(siphash13(c.data.data(), c.data.size(), c.k0, c.k1), c.expected) << "length " << c.data.size();
    SipHasher13 h(c.k0, c.k1);
    h.write(c.data.data(), c.data.size());
    EXPECT_EQ(h.finish(), c.expected);
  }
}

TEST(SipHash, StreamingEqualsOneShotForAnySplit) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 300; ++round) {
    size_t len = rng() % 100;
    std::string data;
    for (size_t i = 0; i < len; ++i) data.push_back(static_cast<char>(rng()));
    uint64_t k0 = rng(), k1 = rng();
    SipHasher13 h(k0, k1);
    size_t at = 0;
    while (at < len) {
      size_t n = std::min<size_t>(len - at, rng() % 12);
      h.write(data.data() + at, n);
      at += n;
      // finish() may be called in the middle and leaves the stream as it was
      std::string prefix = data.substr(0, at);
      ASSERT_EQ(h.finish(), siphash13(prefix.data(), prefix.size(), k0, k1));
    }
    ASSERT_EQ(h.finish(), siphash13(data.data(), data.size(), k0, k1));
  }
}

TEST(SipHash, IntegersAreWrittenLittleEndian) {
  // Misaligned on purpose: one byte first, so the integer writes straddle words.
  for (int lead = 0; lead < 2; ++lead) {
    SipHasher13 h;
    std::string expect;
    if (lead) {
      h.write_u8(0x5a);
      expect.push_back('\x5a');
    }
    h.write_u32(0x04030201u);
    h.write_u64(0x0c0b0a0908070605ULL);
    h.write_i64(-2);
    h.write_str("xy");
    expect += std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c", 12);
    expect += std::string("\xfe\xff\xff\xff\xff\xff\xff\xff", 8);
    expect += std::string("xy\xff", 3);
    EXPECT_EQ(h.finish(), siphash13(expect.data(), expect.size())) << "lead " << lead;
  }
}

TEST(SipHash, StringsAreTerminatedSoSplitsDiffer) {
  SipHasher13 a, b;
  a.write_str("ab");
  a.write_str("c");
  b.write_str("a");
  b.write_str("bc");
  EXPECT_NE(a.finish(), b.finish());
  SipHasher13 c;
  c.write_str("a");
  EXPECT_EQ(c.finish(), siphash13("a\xff", 2));  // the hash of Keyword "a"
}

TEST(SipHash, ProcessKeysAreChosenOnce) {
  const SipKeys& a = process_sip_keys();
  const SipKeys& b = process_sip_keys();
  EXPECT_EQ(&a, &b);
  EXPECT_FALSE(a.k0 == 0 && a.k1 == 0);
}

}  // namespace
}  // namespace tarvolk
