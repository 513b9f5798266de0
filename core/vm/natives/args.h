// Argument-rule helpers of the natives: count checks (with the ArityMismatch of the calling
// convention) and kind tests that take the exact message of the failing check.
// Tested through tests/cpp/vm/natives_test.cpp.
#pragma once

#include <span>
#include <string_view>

#include "core/support/result.h"
#include "core/support/utf8.h"
#include "core/vm/vm.h"

namespace tarvolk::vm::natives {

using Args = std::span<const VMValue>;
using Check = Result<void, VMError>;
// A native's list of values as long as its input (elements, foci, children, keys to keep): a
// temporary (memory::TemporaryAllocator), each growth of a large one charged before it is
// taken, so that a list that would pass the limit fails the native with the limit's error
// (memory::LimitReached) first, while a short one costs a small call nothing more.
using ValueList = memory::TemporaryVector<VMValue>;

// "at least n": fewer arguments fail with ArityMismatch {n, count}.
inline Check at_least(Args args, size_t n) {
  if (args.size() < n) return Err(VMError::arity_mismatch(n, args.size()));
  return Ok();
}
// "exactly n": any other count fails with ArityMismatch {n, count}.
inline Check exactly(Args args, size_t n) {
  if (args.size() != n) return Err(VMError::arity_mismatch(n, args.size()));
  return Ok();
}

// An Int argument, else TypeError `message`.
inline Result<int64_t, VMError> expect_int(const VMValue& v, std::string_view message) {
  if (!v.is_int()) return Err(VMError::type_error(message));
  return Ok(v.int_value());
}

// The live heap object behind a value; nullptr for non-references and stale keys.
inline const HeapObject* live_object(const VM& vm, const VMValue& v) {
  if (!v.is_heap_ref()) return nullptr;
  return vm.heap().get(v.heap_key());
}
inline const SharedString* as_string(const VM& vm, const VMValue& v) {
  const HeapObject* o = live_object(vm, v);
  return o ? o->as_string() : nullptr;
}
// A live sequence of either kind.
inline const SeqData* as_seq(const VM& vm, const VMValue& v) {
  const HeapObject* o = live_object(vm, v);
  return o ? o->as_seq() : nullptr;
}
inline const VMMap* as_map(const VM& vm, const VMValue& v) {
  const HeapObject* o = live_object(vm, v);
  return o ? o->as_map() : nullptr;
}
inline const VMSet* as_set(const VM& vm, const VMValue& v) {
  const HeapObject* o = live_object(vm, v);
  return o ? o->as_set() : nullptr;
}
inline const VariantInstance* as_variant(const VM& vm, const VMValue& v) {
  const HeapObject* o = live_object(vm, v);
  return o ? o->as_variant() : nullptr;
}

// A new sequence object (natives run inhibited: no extra roots).
inline VMValue new_seq(VM& vm, VMVector data, SeqKind kind) {
  return VMValue::heap_ref(vm.heap().alloc(SeqData{std::move(data), kind}));
}

// The Unicode scalar values of a UTF-8 text, each as its byte range. The natives group a
// malformed text by lead byte (utf8::lead_length): a broken sequence is one character.
template <class F>
void for_each_char(std::string_view s, F f) {
  size_t i = 0;
  while (i < s.size()) {
    const size_t n = utf8::lead_length(static_cast<unsigned char>(s[i]), s.size() - i);
    f(s.substr(i, n));
    i += n;
  }
}

}  // namespace tarvolk::vm::natives
