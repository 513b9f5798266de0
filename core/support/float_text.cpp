// Float text: shortest round-trip digits placed positionally.
// Tested by tests/cpp/natives/print_test.cpp and tests/cpp/embed/value_test.cpp.
#include "core/support/float_text.h"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <string_view>

namespace tarvolk {

void append_float_text(std::string& out, double f) {
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  if (std::isinf(f)) {
    out += f < 0 ? "-inf" : "inf";
    return;
  }
  // Fixed notation would give the exact binary value of a large whole number (1e23 as
  // 99999999999999991611392), so take the shortest digits in scientific form,
  // "[-]d[.ddd]e(+|-)xx", and place the decimal point ourselves.
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, f, std::chars_format::scientific);
  const char* p = sci;
  if (*p == '-') {
    out += '-';
    ++p;
  }
  char digits[17];
  size_t ndigits = 0;
  for (; *p != 'e'; ++p) {
    if (*p != '.') digits[ndigits++] = *p;
  }
  int exponent = 0;  // decimal exponent of the first digit
  ++p;
  if (*p == '+') ++p;
  std::from_chars(p, res.ptr, exponent);

  const std::string_view ds(digits, ndigits);
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out += ds;
  } else if (static_cast<size_t>(exponent) + 1 >= ndigits) {
    out += ds;
    out.append(static_cast<size_t>(exponent) + 1 - ndigits, '0');
  } else {
    const size_t whole = static_cast<size_t>(exponent) + 1;
    out += ds.substr(0, whole);
    out += '.';
    out += ds.substr(whole);
  }
}

std::string float_text(double f) {
  std::string s;
  append_float_text(s, f);
  return s;
}

}  // namespace tarvolk
