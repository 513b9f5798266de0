// VMError (the 15 kinds of vm_errors.def with display texts and kind keywords), VMStackFrame
// and RichVMError. Tested by tests/cpp/vm/value_test.cpp (VMErrorTest) and
// tests/cpp/interp/error_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/span.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

enum class VMErrorKind : uint8_t {
#define TVK_VM_ERROR(num, kind, keyword, catchable, text) kind = num,
#include "core/vm/vm_errors.def"
#undef TVK_VM_ERROR
};

// A flag carried by an error that takes no part in its identity: any two compare equal.
struct ErrorMark {
  bool set = false;
  friend bool operator==(ErrorMark, ErrorMark) { return true; }
};

// The machine's run-time error. One flat record; each kind uses the fields named beside it.
struct VMError {
  VMErrorKind kind = VMErrorKind::StackUnderflow;
  // TypeError, ValueError, AssertionFailed: the text; UndefinedGlobal: the name;
  // OperationNotHandled: the operation name.
  std::string text;
  // EffectNotHandled, OperationNotHandled: the effect's name when it has one.
  std::optional<std::string> effect_name;
  EffectId effect_id = 0;  // EffectNotHandled, OperationNotHandled
  int64_t index = 0;       // IndexOutOfBounds
  uint64_t len = 0;        // IndexOutOfBounds
  uint8_t opcode = 0;      // InvalidOpcode
  // ArityMismatch: the counts as 8-bit fields (a count of 257 reads as 1).
  uint8_t expected = 0;
  uint8_t got = 0;
  // TypeError: set by an optic read on the error of a target it cannot read (a key optic on a
  // number, each on a map), and only where the optic itself raises it. The compositions of
  // view-all pass over such targets and discard only errors so marked; an error coming back
  // from a called function never carries it.
  ErrorMark optic_target_mismatch;
  // Set by the loop of a native's callback once every handler that could take the error was
  // asked (an outer one in place): the loops it comes back through on its way out do not offer
  // it again. Only this error carries it; a new error, equal or not, is offered as usual.
  ErrorMark offered;

  static VMError type_error(std::string_view text) { return with_text(VMErrorKind::TypeError, text); }
  static VMError value_error(std::string text) {
    return with_text(VMErrorKind::ValueError, std::move(text));
  }
  static VMError stack_underflow() { return of(VMErrorKind::StackUnderflow); }
  static VMError invalid_opcode(uint8_t op) {
    VMError e = of(VMErrorKind::InvalidOpcode);
    e.opcode = op;
    return e;
  }
  static VMError undefined_global(std::string name) {
    return with_text(VMErrorKind::UndefinedGlobal, std::move(name));
  }
  static VMError not_callable() { return of(VMErrorKind::NotCallable); }
  // Takes the counts at full width and keeps their low 8 bits, as the error's fields are 8-bit.
  static VMError arity_mismatch(uint64_t expected, uint64_t got) {
    VMError e = of(VMErrorKind::ArityMismatch);
    e.expected = static_cast<uint8_t>(expected & 0xffu);
    e.got = static_cast<uint8_t>(got & 0xffu);
    return e;
  }
  static VMError index_out_of_bounds(int64_t index, uint64_t len) {
    VMError e = of(VMErrorKind::IndexOutOfBounds);
    e.index = index;
    e.len = len;
    return e;
  }
  static VMError invalid_continuation() { return of(VMErrorKind::InvalidContinuation); }
  static VMError effect_not_handled(EffectId id, std::optional<std::string> name) {
    VMError e = of(VMErrorKind::EffectNotHandled);
    e.effect_id = id;
    e.effect_name = std::move(name);
    return e;
  }
  static VMError operation_not_handled(EffectId id, std::optional<std::string> effect_name,
                                       std::string op_name) {
    VMError e = with_text(VMErrorKind::OperationNotHandled, std::move(op_name));
    e.effect_id = id;
    e.effect_name = std::move(effect_name);
    return e;
  }
  static VMError division_by_zero() { return of(VMErrorKind::DivisionByZero); }
  static VMError assertion_failed(std::string text) {
    return with_text(VMErrorKind::AssertionFailed, std::move(text));
  }
  static VMError no_matching_clause() { return of(VMErrorKind::NoMatchingClause); }
  static VMError interrupted() { return of(VMErrorKind::Interrupted); }

  // The display text ("Type error: nth requires a sequence"). Allocates.
  std::string display() const;
  // The kind keyword ("type-error").
  std::string_view error_type() const;
  // Whether the error is re-raised as the exn effect.
  bool is_catchable() const;

  friend bool operator==(const VMError&, const VMError&) = default;

 private:
  static VMError of(VMErrorKind k) {
    VMError e;
    e.kind = k;
    return e;
  }
  static VMError with_text(VMErrorKind k, std::string_view text) {
    VMError e;
    e.kind = k;
    e.text = std::string(text);
    return e;
  }
};

// One entry of a stack trace.
struct VMStackFrame {
  std::optional<std::string> name;
  std::optional<span::Span> span;
};

// A VMError with the span of the failing instruction and the stack trace (innermost first).
// Displays as its error's text alone. Holds no heap keys.
struct RichVMError {
  VMError kind;
  std::optional<span::Span> span;
  std::vector<VMStackFrame> stack_trace;

  std::string display() const { return kind.display(); }
};

}  // namespace tarvolk::vm
