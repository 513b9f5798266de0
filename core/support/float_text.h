// Float text: the shortest decimal digits that read back as the same double, written
// positionally (never with an exponent). Shared by the machine printers, the host-value
// display and the debug form of source values. Tested by tests/cpp/natives/print_test.cpp,
// tests/cpp/embed/value_test.cpp and tests/cpp/reader/reader_numbers_test.cpp.
#pragma once

#include <string>

namespace tarvolk {

// Appends f as "1", "0.5", "0.0000001", "-0", "100000000000000000000000" (1e23), "inf", "-inf"
// or "NaN" (every NaN, whatever its sign). The digits are the shortest that read back as f,
// the one closest to f among equally short candidates; a negative value (-0.0 included) has a
// leading "-"; an integral value has no decimal point. Appends at most 343 characters
// (5e-324: "0.", 323 zeros, "5"); allocates only through `out`.
void append_float_text(std::string& out, double f);

// The same text as a new string.
std::string float_text(double f);

}  // namespace tarvolk
