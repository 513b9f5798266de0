// Display texts of the host error and its mapping to the module's exception classes.
// Tested by tests/cpp/embed/error_test.cpp.
#include "embed/error.h"

namespace tarvolk::embed {
namespace {

// Merges the lambdas into one callable, so std::visit calls the one whose parameter matches the
// payload's alternative.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Deduces the lambda types from the braced list, so `Overload{...}` needs no template arguments.
template <class... F>
Overload(F...) -> Overload<F...>;

}  // namespace

// Each alternative adds its own prefix, except Tarvolk, which uses the evaluation error's text,
// and TooLarge, whose message is used as it is. For example, Type{"int", "str"} gives "type error:
// expected int, got str".
std::string Error::display() const {
  return std::visit(
      Overload{
          [](const Tarvolk& e) { return e.error.display(); },
          [](const Type& e) { return "type error: expected " + e.expected + ", got " + e.got; },
          [](const Edn& e) { return "invalid EDN: " + e.message; },
          [](const Handler& e) { return "handler error: " + e.message; },
          [](const EffectNotFound& e) { return "effect not found: " + e.name; },
          [](const TooLarge& e) { return e.message; },
      },
      payload_);
}

std::optional<ExceptionClass> Error::exception_class() const {
  using Class = std::optional<ExceptionClass>;
  return std::visit(Overload{
                        [](const Tarvolk& e) -> Class {
                          // Only the Runtime kind maps to EvalError. Every other EvalError kind,
                          // such as a reader or compile error, becomes CompileError.
                          return e.error.kind() == vm::interface::EvalError::Kind::Runtime
                                     ? ExceptionClass::EvalError
                                     : ExceptionClass::CompileError;
                        },
                        [](const Type&) -> Class { return ExceptionClass::EvalError; },
                        [](const Edn&) -> Class { return ExceptionClass::CompileError; },
                        [](const Handler&) -> Class { return ExceptionClass::HandlerError; },
                        [](const EffectNotFound&) -> Class {
                          // An empty optional, as returned for TooLarge, means no module class
                          // applies.
                          return ExceptionClass::EffectNotFoundError;
                        },
                        [](const TooLarge&) -> Class { return std::nullopt; },
                    },
                    payload_);
}

}  // namespace tarvolk::embed
