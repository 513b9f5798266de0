// UTF-8: the one decoder and encoder of the tree, and the two ways its users group the bytes of
// a malformed text into characters. Tested by tests/cpp/support/utf8_test.cpp.
//
// decode() accepts exactly the well-formed sequences: no overlong form, no surrogate (U+D800 to
// U+DFFF), nothing past U+10FFFF, no truncated sequence. What a malformed sequence counts as is
// the caller's rule:
//   - lead_length (the string natives, the path-query parser): as many bytes as the lead byte
//     announces, so a broken sequence is one character however it is broken, and every
//     position or length a native reports falls on the same boundaries;
//   - strict_length (the reader, the regex engine's stepping): each byte of a malformed
//     sequence is a one-byte character of its own.
// Either way no character is ever empty, and a well-formed sequence is one character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/support/assert.h"

namespace tarvolk::utf8 {

// The code point decode() gives where no well-formed sequence starts.
inline constexpr int32_t kInvalid = -1;

// Whether b continues a character (10xxxxxx) rather than beginning one.
constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The character at a byte offset: its code point and byte length, or kInvalid and 0.
struct Decoded {
  int32_t code_point;
  size_t length;
};

// Decodes the well-formed sequence that starts at s[i] (i < s.size()). Reads at most 4 bytes
// and never past the end of s.
constexpr Decoded decode(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // The lead byte gives the length and the top bits; the range allowed for the second byte is
  // what rules out the overlong forms (after E0, F0), the surrogates (after ED) and the values
  // past U+10FFFF (after F4). C0, C1 and F5..FF begin no sequence at all.
  size_t n = 0;
  uint32_t cp = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kInvalid, 0};
  }
  if (s.size() - i < n) return {kInvalid, 0};
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b1 < lo || b1 > hi) return {kInvalid, 0};
  cp = (cp << 6) | (b1 & 0x3Fu);
  for (size_t k = 2; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!is_continuation(b)) return {kInvalid, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {static_cast<int32_t>(cp), n};
}

// Lead-byte grouping: the bytes of the character that begins with `lead` when `left` bytes
// remain (left >= 1): two for 110xxxxx, three for 1110xxxx, four for 11110xxx, one for ASCII
// and for a byte that announces no sequence, and never more than `left`. The bytes after the
// lead are not looked at; decode() says whether the character is well formed (when it is, the
// two lengths agree).
constexpr size_t lead_length(unsigned char lead, size_t left) {
  const size_t n = lead < 0x80            ? 1
                   : (lead >> 5) == 0x6   ? 2
                   : (lead >> 4) == 0xE   ? 3
                   : (lead >> 3) == 0x1E  ? 4
                                          : 1;
  return n < left ? n : left;
}

// Strict grouping: the bytes of the well-formed sequence at s[i] (i < s.size()), or 1 where
// none starts.
constexpr size_t strict_length(std::string_view s, size_t i) {
  const size_t n = decode(s, i).length;
  return n != 0 ? n : 1;
}

// Whether all of s is well formed.
constexpr bool is_valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = decode(s, i).length;
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Appends the UTF-8 form of the scalar value cp (not a surrogate, at most U+10FFFF).
inline void append(std::string& out, uint32_t cp) {
  TVK_ASSERT(cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF));
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
    return;
  }
  char buf[4];
  size_t n;
  if (cp < 0x800) {
    n = 2;
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
  } else if (cp < 0x10000) {
    n = 3;
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
  } else {
    n = 4;
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
  }
  for (size_t k = n - 1; k > 0; --k, cp >>= 6) buf[k] = static_cast<char>(0x80 | (cp & 0x3F));
  out.append(buf, n);
}

}  // namespace tarvolk::utf8
