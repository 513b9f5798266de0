// The two structural equalities of machine values as rule sets for EqualityWalk
// (equality_walk.h) and EqualityHash (equality_hash.h): the exact equality that confirms a
// hash-consing match (ExactRules, hashcons.cpp) and the language's `=` (LanguageRules,
// VM::values_equal), each with the hash of immediate values that agrees with it.
// Tested by tests/cpp/vm/hashcons_test.cpp, tests/cpp/interp/numeric_test.cpp and
// tests/cpp/runtime/deep_equality_test.cpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/support/siphash.h"
#include "core/vm/numeric.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

// A rule set supplies what differs between the two equalities:
//   static bool scalars(const VMValue& x, const VMValue& y)   x, y not both heap references
//   static uint64_t scalar_hash(const VMValue& x)             x not a heap reference; values
//                                                             that scalars() finds equal hash
//                                                             alike
//   static bool equals_nothing(const VMValue& x)              x not a heap reference, and not
//                                                             even equal to itself
//   static constexpr bool kSeqKindMatters                      a list never equals a vector
//   static constexpr bool kBoxesAndPatterns                    key boxes and regexes by content
//   static bool matches_itself(const VMValue& m)               m equals the identical value
//   static bool only_equals_itself(const VMValue& k)           nothing but k itself equals k

// The equality that confirms a hash match: same variant and payload for scalars (floats by bit
// pattern), strings by text, collections of one kind by content (lists apart from vectors),
// every other object by identity.
struct ExactRules {
  static bool scalars(const VMValue& x, const VMValue& y) { return x == y; }
  static uint64_t scalar_hash(const VMValue& x) { return x.key_hash(); }
  static bool equals_nothing(const VMValue&) { return false; }
  static constexpr bool kSeqKindMatters = true;
  static constexpr bool kBoxesAndPatterns = false;
  static bool matches_itself(const VMValue&) { return true; }
  static bool only_equals_itself(const VMValue& k) { return !k.is_heap_ref(); }
};

// The language's `=`: numbers of different variants compare by value (1 equals 1.0), floats
// by value (a NaN equals nothing, -0.0 equals 0.0), a list equals a vector with equal
// elements, key boxes and regexes compare by content.
struct LanguageRules {
  static bool scalars(const VMValue& x, const VMValue& y) {
    if (x.tag() != y.tag()) return numbers_equal(x, y);
    if (x.is_float()) return x.float_value() == y.float_value();
    return x == y;  // Nil, Bool, Int, Ratio (lowest terms), Symbol, Keyword, NativeFn
  }
  // A number by the float it converts to, the one every comparison with a Float uses, so an
  // Int, a Ratio and a Float that are `=` hash alike (and a large Int shares its hash with the
  // neighbours that convert to the same float); 0.0 and -0.0 alike. Anything else by variant
  // and payload.
  static uint64_t scalar_hash(const VMValue& x) {
    if (const std::optional<double> f = x.as_float()) {
      const double d = *f == 0.0 ? 0.0 : *f;
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      return mix64(bits ^ 0x6a09e667f3bcc909ull);
    }
    return x.key_hash();
  }
  static bool equals_nothing(const VMValue& x) {
    return x.is_float() && std::isnan(x.float_value());
  }
  static constexpr bool kSeqKindMatters = false;
  static constexpr bool kBoxesAndPatterns = true;
  // Language equality holds for the exact map-key equality except for a NaN.
  static bool matches_itself(const VMValue& m) { return !equals_nothing(m); }
  // Keys for which the language's equality is the exact one, so a lookup by the exact key is
  // the only possible match in a map or set.
  static bool only_equals_itself(const VMValue& k) {
    return k.is_keyword() || k.is_symbol() || k.is_nil() || k.is_bool() || k.is_native_fn();
  }

 private:
  // Different variants: Int with Float by value, Int with Ratio exactly, Float with Ratio as
  // floats; every other pair is unequal.
  static bool numbers_equal(const VMValue& a, const VMValue& b) {
    if (!numeric::is_number(a) || !numeric::is_number(b)) return false;
    if (a.is_float() || b.is_float()) return *a.as_float() == *b.as_float();
    const numeric::Fraction pa = *numeric::number_to_ratio(a), pb = *numeric::number_to_ratio(b);
    return pa.n * pb.d == pb.n * pa.d;
  }
};

}  // namespace tarvolk::vm
