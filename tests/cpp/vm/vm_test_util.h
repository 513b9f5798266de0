// Helpers shared by the machine-core tests: building heap values and calling natives.
#pragma once

#include <initializer_list>
#include <string_view>

#include "core/vm/vm.h"

namespace tarvolk::vm::testing {

// Wraps `text` as a new heap string object and returns a reference to it; the object is made with
// `alloc_no_gc`.
inline VMValue str(VM& vm, std::string_view text) {
  return VMValue::heap_ref(vm.heap().alloc_no_gc(SharedString(text)));
}
inline VMValue seq(VM& vm, std::initializer_list<VMValue> items, SeqKind kind = SeqKind::Vector) {
  return VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{VMVector(items), kind}));
}
// Same as the overload above, for tests that hold a `Heap` but no `VM`.
inline VMValue seq(Heap& heap, std::initializer_list<VMValue> items, SeqKind kind = SeqKind::Vector) {
  return VMValue::heap_ref(heap.alloc_no_gc(SeqData{VMVector(items), kind}));
}
inline VMValue integer(int64_t i) { return VMValue::integer(i); }
inline VMValue kw(VM& vm, std::string_view name) { return VMValue::keyword(vm.interner().intern(name)); }
inline VMValue sym(VM& vm, std::string_view name) { return VMValue::symbol(vm.interner().intern(name)); }

// Calls native `name` the way the call instructions do (collection inhibited).
inline NativeResult call(VM& vm, std::string_view name, std::initializer_list<VMValue> args) {
  // Linear scan of the native table for the first entry whose name equals `name`; `idx` is the
  // position where the scan stopped.
  uint32_t idx = 0;
  for (; idx < vm.native_table().size(); ++idx)
    if (vm.native_table()[idx].name == name) break;
  // The scope lives until this function returns, so collection stays inhibited for the whole
  // native call.
  GcInhibitScope no_gc(vm.heap());
  return vm.call_native_by_idx(idx, std::span<const VMValue>(args.begin(), args.size()));
}

// Yields the placeholder text when the key finds no object or the object is not a string.
inline std::string_view text_of(const VM& vm, VMValue v) {
  const HeapObject* o = vm.heap().get(v.heap_key());
  return o && o->as_string() ? o->as_string()->view() : std::string_view("<not a string>");
}
// Returns null for a value that is not a heap reference, a key with no object, or an object that
// is not a sequence.
inline const SeqData* seq_of(const VM& vm, VMValue v) {
  if (!v.is_heap_ref()) return nullptr;
  const HeapObject* o = vm.heap().get(v.heap_key());
  return o ? o->as_seq() : nullptr;
}

}  // namespace tarvolk::vm::testing
