// The reader's atom rules: nil/true/false, ratios, hex, radix, floats, integers, symbols, and
// the namespace split of names. Tested by tests/cpp/reader/reader_numbers_test.cpp.
#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <numeric>
#include <system_error>

#include "core/reader.h"

namespace tarvolk {

namespace {

constexpr uint64_t kMinMagnitude = uint64_t{1} << 63;  // |INT64_MIN|

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional single sign, then one or more digits of `base`, value in the signed 64-bit
// range. Plain unsigned arithmetic with overflow checks: no wrap, no UB.
bool parse_signed(std::string_view s, unsigned base, int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  const uint64_t limit = neg ? kMinMagnitude : kMinMagnitude - 1;
  uint64_t acc = 0;
  for (; i < s.size(); ++i) {
    unsigned d = static_cast<unsigned>(digit_value(s[i]));
    if (d >= base) return false;
    if (acc > (limit - d) / base) return false;
    acc = acc * base + d;
  }
  out = neg ? static_cast<int64_t>(0 - acc) : static_cast<int64_t>(acc);
  return true;
}

bool parse_decimal(std::string_view s, int64_t& out) { return parse_signed(s, 10, out); }

// Reduces n/d (d != 0) by the gcd of the magnitudes and moves the sign to the numerator.
// False when the result does not fit (|INT64_MIN| as a positive numerator or denominator).
bool normalise_ratio(int64_t n, int64_t d, int64_t& rn, int64_t& rd) {
  uint64_t un = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  uint64_t ud = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  uint64_t g = std::gcd(un, ud);
  un /= g;
  ud /= g;
  bool neg = ((n < 0) != (d < 0)) && un != 0;
  if (ud > kMinMagnitude - 1) return false;
  if (un > (neg ? kMinMagnitude : kMinMagnitude - 1)) return false;
  rn = neg ? static_cast<int64_t>(0 - un) : static_cast<int64_t>(un);
  rd = static_cast<int64_t>(ud);
  return true;
}

// The radix prefix: optional '+', then decimal digits with a value in the unsigned 32-bit
// range. 0 when it is not such a number.
uint64_t radix_prefix(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && s[i] == '+') ++i;
  if (i == s.size()) return 0;
  uint64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return 0;
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > std::numeric_limits<uint32_t>::max()) return 0;
  }
  return v;
}

// Whether s is a decimal floating-point literal; `mag` receives the decimal magnitude m of
// the value 0.d1d2... x 10^m (d1 the first non-zero digit; 0 for a zero value), used only to
// tell overflow from underflow.
bool float_literal(std::string_view s, int64_t& mag) {
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  size_t int_begin = i;
  while (i < n && is_digit(s[i])) ++i;
  size_t int_digits = i - int_begin;
  size_t frac_begin = i, frac_digits = 0;
  if (i < n && s[i] == '.') {
    ++i;
    frac_begin = i;
    while (i < n && is_digit(s[i])) ++i;
    frac_digits = i - frac_begin;
  }
  if (int_digits + frac_digits == 0) return false;
  int64_t exp = 0;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < n && (s[i] == '+' || s[i] == '-')) {
      neg = s[i] == '-';
      ++i;
    }
    size_t exp_begin = i;
    while (i < n && is_digit(s[i])) {
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');  // saturates
      ++i;
    }
    if (i == exp_begin) return false;
    if (neg) exp = -exp;
  }
  if (i != n) return false;
  mag = 0;
  for (size_t k = 0; k < int_digits; ++k)
    if (s[int_begin + k] != '0') {
      mag = static_cast<int64_t>(int_digits - k) + exp;
      return true;
    }
  for (size_t k = 0; k < frac_digits; ++k)
    if (s[frac_begin + k] != '0') {
      mag = -static_cast<int64_t>(k) + exp;
      return true;
    }
  return true;
}

}  // namespace

SplitName split_namespace(std::string_view token) {
  size_t i = token.find('/');
  if (i == std::string_view::npos || i == 0 || i + 1 == token.size()) return {std::nullopt, token};
  return {token.substr(0, i), token.substr(i + 1)};
}

AtomClass classify_atom(std::string_view t) {
  using K = AtomClass::Kind;
  AtomClass r;
  if (t.empty()) return r;
  // A single character, the commonest token of all ("+", "x", "0"), is a digit or a symbol:
  // no rule below reads a lone sign, '.', '/' or letter as anything else.
  if (t.size() == 1) {
    if (is_digit(t[0])) {
      r.kind = K::Int;
      r.a = t[0] - '0';
    }
    return r;
  }

  // 1. nil, true, false
  switch (t[0]) {
    case 'n':
      if (t == "nil") return {K::Nil};
      return r;
    case 't':
      if (t == "true") return {K::True};
      return r;
    case 'f':
      if (t == "false") return {K::False};
      return r;
    default:
      break;
  }

  // Shortcuts that the rules below would reach too: every number begins with a digit, a sign
  // or '.', so anything else is a symbol; a run of decimal digits is rule 7's alone.
  if (!(is_digit(t[0]) || t[0] == '+' || t[0] == '-' || t[0] == '.')) return r;
  if (std::all_of(t.begin(), t.end(), is_digit)) {
    if (parse_decimal(t, r.a)) r.kind = K::Int;
    return r;
  }

  // 2. ratio: both sides of the first '/' are signed 64-bit decimal integers
  if (size_t slash = t.find('/'); slash != std::string_view::npos) {
    int64_t n, d;
    if (parse_decimal(t.substr(0, slash), n) && parse_decimal(t.substr(slash + 1), d)) {
      if (d == 0) {
        r.kind = K::Error;
        r.error = "Division by zero in ratio literal";
        return r;
      }
      // A ratio that cannot be represented once reduced (numerator or denominator
      // 9223372036854775808) goes on to the later rules, like an out-of-range integer.
      if (normalise_ratio(n, d, r.a, r.b)) {
        r.kind = K::Ratio;
        return r;
      }
    }
  }

  // 3. hexadecimal
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    if (parse_signed(t.substr(2), 16, r.a)) {
      r.kind = K::Int;
    } else {
      r.kind = K::Error;
      r.error = "Invalid hex literal";
    }
    return r;
  }

  // 4. radix: <base 2..36>r<digits>
  if (size_t rpos = t.find('r'); rpos != std::string_view::npos && rpos > 0) {
    uint64_t base = radix_prefix(t.substr(0, rpos));
    if (base >= 2 && base <= 36) {
      if (parse_signed(t.substr(rpos + 1), static_cast<unsigned>(base), r.a)) {
        r.kind = K::Int;
      } else {
        r.kind = K::Error;
        r.error = "Invalid radix literal";
      }
      return r;
    }
  }

  // 5. float
  if (t.find_first_of(".eE") != std::string_view::npos) {
    int64_t mag = 0;
    if (float_literal(t, mag)) {
      const char* b = t.data();
      const char* e = t.data() + t.size();
      if (*b == '+') ++b;
      double f = 0;
      auto res = std::from_chars(b, e, f, std::chars_format::general);
      if (res.ec == std::errc::result_out_of_range) {
        bool neg = t[0] == '-';
        f = mag > 0 ? std::numeric_limits<double>::infinity() : 0.0;
        if (neg) f = -f;
      }
      r.kind = K::Float;
      r.f = f;
      return r;
    }
  }

  // 6. exactly + or -: a symbol (the caller makes symbols)
  if (t == "+" || t == "-") return r;

  // 7. decimal integer in range; out of range falls through to a symbol
  if (parse_decimal(t, r.a)) {
    r.kind = K::Int;
    return r;
  }

  // 8. symbol
  return r;
}

}  // namespace tarvolk
