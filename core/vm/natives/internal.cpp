// The internal natives: __subvec, __throw-arity, __make_effect__, assert-failed and
// __distinct (the work of the standard library's `distinct`).
// Tested by tests/cpp/vm/natives_test.cpp and tests/cpp/runtime/distinct_test.cpp.
#include <cstddef>
#include <limits>
#include <vector>

#include "core/support/fast_hash_map.h"
#include "core/support/memory_budget.h"
#include "core/vm/equality_rules.h"
#include "core/vm/equality_walk.h"
#include "core/vm/natives/args.h"

namespace tarvolk::vm {

using namespace natives;

// (__subvec coll start [end]): a new vector of coll's elements start..end-1; start and end
// compare as unsigned, so negative numbers lie beyond every length.
NativeResult intrinsic_subvec(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const int64_t start = TVK_TRY(expect_int(args[1], "start must be integer"));
  if (args[0].is_nil()) return Ok(new_seq(vm, VMVector(), SeqKind::Vector));
  const SeqData* seq = as_seq(vm, args[0]);
  if (seq == nullptr) return Err(VMError::type_error("subvec requires a sequence"));
  const uint64_t len = seq->data.size();
  uint64_t end = len;
  if (args.size() >= 3) end = static_cast<uint64_t>(TVK_TRY(expect_int(args[2], "end must be integer")));
  const uint64_t s = static_cast<uint64_t>(start);
  const uint64_t e = std::min(end, len);
  if (e <= s) return Ok(new_seq(vm, VMVector(), SeqKind::Vector));
  VMVector out = seq->data.slice(static_cast<size_t>(s), static_cast<size_t>(e));
  return Ok(new_seq(vm, std::move(out), SeqKind::Vector));
}

// (__throw-arity expected got): always ArityMismatch with the low 8 bits of two Ints.
NativeResult intrinsic_throw_arity(VM&, Args args) {
  uint64_t expected = 0, got = 0;
  if (!args.empty() && args[0].is_int()) expected = static_cast<uint64_t>(args[0].int_value());
  if (args.size() >= 2 && args[1].is_int()) got = static_cast<uint64_t>(args[1].int_value());
  return Err(VMError::arity_mismatch(expected, got));
}

// (__make_effect__ ops): a new anonymous effect from alternating operation symbols and
// argument counts; its id comes from fresh_effect_id only when the ops are valid.
NativeResult native_make_effect(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  const SeqData* seq = as_seq(vm, args[0]);
  if (seq == nullptr) return Err(VMError::type_error("expected ops vector"));
  Effect eff;
  const size_t n = seq->data.size();
  for (size_t i = 0; i + 1 < n; i += 2) {
    const VMValue name = seq->data[i];
    const VMValue count = seq->data[i + 1];
    if (!name.is_symbol()) return Err(VMError::type_error("operation name must be a symbol"));
    if (!count.is_int()) return Err(VMError::type_error("operation arity must be an integer"));
    eff.ops.emplace_back(name.intern_key(), static_cast<uint8_t>(count.int_value() & 0xff));
  }
  eff.id = vm.fresh_effect_id();
  return Ok(VMValue::heap_ref(vm.heap().alloc(std::move(eff))));
}

// (assert-failed [message]): always AssertionFailed, carrying "assertion failed", the text of
// a string argument, or the diagnostic text of any other value.
NativeResult native_assert_failed(VM& vm, Args args) {
  if (args.empty()) return Err(VMError::assertion_failed("assertion failed"));
  if (const SharedString* s = as_string(vm, args[0])) {
    return Err(VMError::assertion_failed(std::string(s->view())));
  }
  return Err(VMError::assertion_failed(debug_text(args[0])));
}

// (__distinct v): the elements of the sequence v that are not `=` to an earlier element kept,
// in order, as a vector. Each element is filed under its EqualityHash (equal values hash
// alike) and compared only with the kept elements filed under the same hash; a value equal to
// nothing (a NaN) is kept without being filed. One walk serves every element, so the parts
// that elements share are hashed once and the time is close to linear in the elements'
// distinct objects; its tables are on the memory account.
NativeResult intrinsic_distinct(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  const SeqData* seq = as_seq(vm, args[0]);
  if (seq == nullptr) return Err(VMError::type_error("distinct requires a sequence"));
  const VMVector data = seq->data;  // our own handle (O(1))
  constexpr size_t kNone = std::numeric_limits<size_t>::max();
  EqualityWalk<LanguageRules> walk(vm.heap());
  CountedHashMap<uint64_t, size_t> newest;  // hash -> the last element kept with it
  // For each element kept, in order: its position in `data` and the element kept before it
  // with the same hash (kNone for the first).
  memory::TemporaryVector<size_t> kept_at, same_hash;
  VMVector::Builder out;
  size_t i = 0;
  for (auto it = data.begin(); it != data.end(); ++it, ++i) {
    const VMValue x = *it;
    if (!x.is_heap_ref() && LanguageRules::equals_nothing(x)) {
      out.push_back(x);
      continue;
    }
    const auto slot = newest.try_emplace(walk.hash(x), kNone).first;
    bool seen = false;
    for (size_t k = slot->second; k != kNone && !seen; k = same_hash[k]) {
      seen = walk.values(data[kept_at[k]], x);
    }
    if (seen) continue;
    same_hash.push_back(slot->second);
    slot->second = kept_at.size();
    kept_at.push_back(i);
    out.push_back(x);
  }
  return Ok(new_seq(vm, std::move(out).build(), SeqKind::Vector));
}

}  // namespace tarvolk::vm
