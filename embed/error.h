// The host error: what the binding reports to Python, its display text and the module
// exception class it raises. Tested by tests/cpp/embed/error_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/vm/interface.h"

namespace tarvolk::embed {

// The module's exception classes (rows of embed/exceptions.def, in order).
enum class ExceptionClass : uint8_t {
#define TVK_PY_EXCEPTION(name, parent, doc) name,
#include "embed/exceptions.def"
#undef TVK_PY_EXCEPTION
};
inline constexpr size_t kExceptionClassCount = 0
#define TVK_PY_EXCEPTION(name, parent, doc) +1
#include "embed/exceptions.def"
#undef TVK_PY_EXCEPTION
    ;

// A failure of a binding operation, reported to Python as one exception whose only argument is
// `display()`.
class Error {
 public:
  // An evaluation error of the runtime: its own display text; reader and compile errors raise
  // CompileError, run-time errors EvalError.
  struct Tarvolk {
    vm::interface::EvalError error;
  };
  // A host value of the wrong kind: "type error: expected {}, got {}".
  struct Type {
    std::string expected;
    std::string got;
  };
  // Unreadable data text: "invalid EDN: {}" (the reader error's own display text).
  struct Edn {
    std::string message;
  };
  // A failed effect handler: "handler error: {}".
  struct Handler {
    std::string message;
  };
  // An effect name that names no effect: "effect not found: {}".
  struct EffectNotFound {
    std::string name;
  };
  // A value too large for its receiver (the Python objects it would become): the receiver's
  // text, raised as the interpreter's MemoryError rather than a module class.
  struct TooLarge {
    std::string message;
  };
  using Payload = std::variant<Tarvolk, Type, Edn, Handler, EffectNotFound, TooLarge>;

  Error(Tarvolk e) : payload_(std::move(e)) {}         // NOLINT: a variant converts implicitly
  Error(Type e) : payload_(std::move(e)) {}            // NOLINT
  Error(Edn e) : payload_(std::move(e)) {}             // NOLINT
  Error(Handler e) : payload_(std::move(e)) {}         // NOLINT
  Error(EffectNotFound e) : payload_(std::move(e)) {}  // NOLINT
  Error(TooLarge e) : payload_(std::move(e)) {}        // NOLINT

  const Payload& payload() const { return payload_; }

  // The message text. Allocates.
  std::string display() const;
  // The module exception class this error raises; none for TooLarge (MemoryError).
  std::optional<ExceptionClass> exception_class() const;

 private:
  Payload payload_;
};

}  // namespace tarvolk::embed
