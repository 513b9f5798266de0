// The atom natives: atom, deref, reset! and swap!, over the only heap objects that programs
// change in place. Tested by tests/cpp/natives/predicates_test.cpp.
#include <vector>

#include "core/vm/callback_scope.h"
#include "core/vm/natives/args.h"

namespace tarvolk::vm {

using namespace natives;

namespace {

// The live atom behind a value; nullptr otherwise. The pointer is valid until the next heap
// insertion (so never across a call back into the machine).
AtomCell* live_atom(VM& vm, const VMValue& v) {
  if (!v.is_heap_ref()) return nullptr;
  HeapObject* o = vm.heap().get_mut(v.heap_key());
  return o ? o->as_atom() : nullptr;
}

}  // namespace

// (atom [x]): a new atom holding x, or nil without arguments. Allocates (never collects: natives
// run inhibited).
NativeResult native_atom(VM& vm, Args args) {
  const VMValue init = args.empty() ? VMValue::nil() : args[0];
  return Ok(VMValue::heap_ref(vm.heap().alloc(AtomCell{init})));
}

NativeResult native_deref(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  const AtomCell* a = live_atom(vm, args[0]);
  if (a == nullptr) return Err(VMError::type_error("deref requires an atom"));
  return Ok(a->value);
}

NativeResult native_reset(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  AtomCell* a = live_atom(vm, args[0]);
  if (a == nullptr) return Err(VMError::type_error("reset! requires an atom"));
  a->value = args[1];
  return Ok(args[1]);
}

// (swap! a f extra...): f called (through a CallbackScope) with the current value and the extra
// arguments; its result is stored and returned. No compare-and-retry: a change f makes to the
// atom itself is overwritten. When f fails the atom is not written. Runs program code, which
// may collect: the atom stays alive as a rooted argument, and its cell is looked up again after
// the call since insertions may move it.
NativeResult native_swap(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const AtomCell* a = live_atom(vm, args[0]);
  if (a == nullptr) return Err(VMError::type_error("swap! expects an atom"));
  ValueList call_args;  // as many as apply may pass
  call_args.reserve(args.size() - 1);
  call_args.push_back(a->value);
  call_args.insert(call_args.end(), args.begin() + 2, args.end());
  CallbackScope scope(vm, args);
  const VMValue result = TVK_TRY(scope.call(args[1], call_args));
  if (AtomCell* after = live_atom(vm, args[0])) after->value = result;
  return Ok(result);
}

}  // namespace tarvolk::vm
