// The one-letter string escapes: the letter after a backslash and the character it stands
// for, read by the reader and written by the debug printer (Value::debug_string). Tested by
// tests/cpp/reader/reader_test.cpp (escapes read back from their printed form).
#pragma once

#include <optional>

namespace tarvolk {

struct StringEscape {
  char letter;  // after the backslash
  char ch;      // what it stands for
};
inline constexpr StringEscape kStringEscapes[] = {
    {'"', '"'}, {'\\', '\\'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'},
};

// The character `\letter` stands for; none for a letter that is not a one-letter escape.
constexpr std::optional<char> unescaped(char letter) {
  for (const StringEscape& e : kStringEscapes) {
    if (e.letter == letter) return e.ch;
  }
  return std::nullopt;
}

// The letter that escapes `ch`; none for a character written as it is.
constexpr std::optional<char> escape_letter(char ch) {
  for (const StringEscape& e : kStringEscapes) {
    if (e.ch == ch) return e.letter;
  }
  return std::nullopt;
}

}  // namespace tarvolk
