// Payloads of the source-value variants that no path of this system creates (NativeFn,
// Optic, Effect, Atom), kept as data with the equality and hashing rules of Value.
// Tested by tests/cpp/reader/value_test.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/support/result.h"
#include "core/value.h"

namespace tarvolk {

// Hash of operation-name texts in an Effect's operation map.
struct TextHash {
  uint64_t operator()(const std::string& s) const { return siphash13(s.data(), s.size()); }
};

struct NativeResult;

// The only request a native can make: apply `func` to `args`.
struct EvalRequest {
  Value func;
  std::vector<Value> args;
};

using NativeCallback = std::function<Result<NativeResult, Error>(Value)>;
using NativeCallable = std::function<Result<NativeResult, Error>(const std::vector<Value>&)>;

// What a source-level native answers: Done(value), or Request{request, callback}.
struct NativeResult {
  enum class Kind : uint8_t { Done, Request };
  Kind kind = Kind::Done;
  Value value;                                      // Done
  EvalRequest request;                              // Request
  std::shared_ptr<const NativeCallback> callback;   // Request
};

struct NativeFn {
  const char* name = "";                         // static text; equality compares it
  std::shared_ptr<const NativeCallable> func;
};

// The source optic. Fields are used by the kinds noted beside them.
class Optic {
 public:
  enum class Kind : uint8_t { Key, Index, Compose, Each, Vals, Keys, Deep, Filtered, Slice, Some,
                              When, Custom };
  Kind kind = Kind::Each;
  Value value;                                      // Key, Filtered, When; Custom: get
  Value setter;                                     // Custom: set
  int64_t index = 0;                                // Index
  std::optional<int64_t> from, to;                  // Slice
  std::shared_ptr<const std::vector<Optic>> parts;  // Compose
};

struct OpSignature {
  std::string name;
  std::vector<std::string> params;
};

struct Effect {
  value::EffectId id = 0;  // equality and hashing use this alone
  std::optional<std::string> name;
  PersistentHashMap<std::string, OpSignature, TextHash, std::equal_to<std::string>> ops;
};

// A shared cell whose content can be replaced (the only mutable source payload; values live
// on one thread, so a plain swap suffices).
class AtomCell {
 public:
  explicit AtomCell(Value v) : value_(std::move(v)) {}
  const Value& get() const { return value_; }
  Value swap(Value v) {
    std::swap(v, value_);
    return v;
  }

 private:
  Value value_;
};

namespace detail {
struct NativeFnNode : ContainerNode {
  NativeFn fn;
  explicit NativeFnNode(NativeFn f) : ContainerNode(ValueKind::NativeFn), fn(std::move(f)) {}
};
struct OpticNode : ContainerNode {
  Optic optic;
  explicit OpticNode(Optic o) : ContainerNode(ValueKind::Optic), optic(std::move(o)) {}
};
struct EffectNode : ContainerNode {
  Effect effect;
  explicit EffectNode(Effect e) : ContainerNode(ValueKind::Effect), effect(std::move(e)) {}
};
struct AtomNode : ContainerNode {
  mutable AtomCell cell;
  explicit AtomNode(Value v) : ContainerNode(ValueKind::Atom), cell(std::move(v)) {}
};
}  // namespace detail

}  // namespace tarvolk
