// Display texts of the source-level error record. Tested by tests/cpp/reader/value_test.cpp.
#include "core/error.h"

#include <type_traits>

namespace tarvolk {

// tag() casts data.index() straight to Tag, so each alternative must sit at the index of its Tag
// value; this pins Recur to Tag::Recur as a spot check of that order.
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<size_t>(ErrorKind::Tag::Recur),
                                                        decltype(ErrorKind::data)>,
                             ErrorKind::Recur>);
// The variant must have exactly one alternative per Tag value up to ContinuationUsedTwice, so
// adding a kind to error_kinds.def without adding an alternative, or the reverse, fails to
// compile.
static_assert(std::variant_size_v<decltype(ErrorKind::data)> ==
              static_cast<size_t>(ErrorKind::Tag::ContinuationUsedTwice) + 1);

// One visitor case per alternative: the Reader, Arity and Type kinds get a fixed prefix, while
// Eval and Exception return their message unchanged.
std::string ErrorKind::display() const {
  struct Visitor {
    std::string operator()(const Reader& k) const { return "Reader error: " + k.message; }
    std::string operator()(const Eval& k) const { return k.message; }
    std::string operator()(const Exception& k) const { return k.message; }
    std::string operator()(const Arity& k) const {
      // For example, expected "2" and got 3 gives "Arity error: expected 2, got 3".
      return "Arity error: expected " + k.expected + ", got " + std::to_string(k.got);
    }
    std::string operator()(const Type& k) const {
      return "Type error: expected " + k.expected + ", got " + k.got;
    }
    std::string operator()(const IndexOutOfBounds& k) const {
      return "Index " + std::to_string(k.index) + " out of bounds for length " +
             std::to_string(k.len);
    }
    std::string operator()(const Recur&) const { return "Internal recur signal"; }
    std::string operator()(const ContinuationUsedTwice&) const {
      return "Continuation resumed more than once (one-shot violation)";
    }
  };
  return std::visit(Visitor{}, data);
}

}  // namespace tarvolk
