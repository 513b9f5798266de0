// Tests of machine set-up: a new machine's globals and heap slots, global slots, host functions,
// effect lookups, the type registry and documentation entries; the value stack's growth and its
// place on the memory account.
#include <gtest/gtest.h>

#include "core/vm/vm.h"
#include "vm_test_util.h"

namespace tarvolk::vm {
namespace {

TEST(VMSetupTest, NewMachineLayout) {
  VM vm;
  EXPECT_EQ(vm.global_count(), 169u);
  EXPECT_EQ(vm.heap().live_count(), 8u);
  EXPECT_EQ(vm.prototype_count(), 0u);
  // Natives sit at the slot equal to their index.
  for (uint32_t i = 0; i < kNativeCount; ++i) {
    const InternKey name = *vm.interner().lookup(vm.native_table()[i].name);
    EXPECT_EQ(*vm.global_slot(name), i);
    EXPECT_EQ(*vm.get_global(name), VMValue::native_fn(i));
  }
  // Optic singletons in heap slots 1-5, effects in 6-8.
  const HeapKey optics[] = {vm.optic_each(), vm.optic_vals(), vm.optic_keys(), vm.optic_deep(),
                            vm.optic_some()};
  const OpticKind::Kind kinds[] = {OpticKind::Kind::Each, OpticKind::Kind::Vals,
                                   OpticKind::Kind::Keys, OpticKind::Kind::Deep,
                                   OpticKind::Kind::Some};
  for (uint32_t i = 0; i < 5; ++i) {
    EXPECT_EQ(optics[i].index, i + 1);
    EXPECT_EQ(vm.heap().get(optics[i])->as_optic()->kind, kinds[i]);
    EXPECT_FALSE(vm.heap().cell(optics[i])->has_hash);
  }
  struct Effect {
    const char* name;
    uint32_t slot, heap_slot;
    EffectId id;
    size_t ops;
  } effects[] = {{"exn", 160, 6, 0xffff0001, 1},
                 {"console", 161, 7, 0xffff0002, 3},
                 {"random", 162, 8, 0xffff0004, 2}};
  for (const auto& e : effects) {
    const InternKey name = *vm.interner().lookup(e.name);
    EXPECT_EQ(*vm.global_slot(name), e.slot);
    const VMValue v = *vm.get_global(name);
    EXPECT_EQ(v.heap_key().index, e.heap_slot);
    const vm::Effect* eff = vm.heap().get(v.heap_key())->as_effect();
    EXPECT_EQ(eff->id, e.id);
    EXPECT_EQ(eff->ops.size(), e.ops);
    EXPECT_EQ(*vm.get_effect_id(e.name), e.id);
    EXPECT_EQ(*vm.effect_name_by_id(e.id), e.name);
  }
  const vm::Effect* console = vm.heap().get(vm.get_global(*vm.interner().lookup("console"))->heap_key())->as_effect();
  EXPECT_EQ(vm.interner().resolve(console->ops[2].first), "read-line");
  EXPECT_EQ(console->ops[2].second, 0);
  const char* optic_globals[] = {"each", "_vals", "_keys", "deep", "DEEP", "_some"};
  for (uint32_t i = 0; i < 6; ++i) {
    EXPECT_EQ(*vm.global_slot(*vm.interner().lookup(optic_globals[i])), 163 + i);
  }
  EXPECT_EQ(*vm.get_global(*vm.interner().lookup("deep")),
            *vm.get_global(*vm.interner().lookup("DEEP")));
  EXPECT_EQ(vm.next_effect_id(), 1u);
  EXPECT_FALSE(vm.reduced_tag());
}

TEST(VMSetupTest, EffectLookups) {
  VM vm;
  EXPECT_FALSE(vm.get_effect_id("never-interned"));
  EXPECT_FALSE(vm.get_effect_id("first"));  // a native, not an effect
  EXPECT_FALSE(vm.effect_name_by_id(12345));
  EXPECT_EQ(vm.fresh_effect_id(), 1u);
  EXPECT_EQ(vm.fresh_effect_id(), 2u);
  vm::Effect anon;
  anon.id = 77;
  vm.set_global(vm.interner().intern("anon"), VMValue::heap_ref(vm.heap().alloc_no_gc(anon)));
  EXPECT_EQ(*vm.get_effect_id("anon"), 77u);
  EXPECT_FALSE(vm.effect_name_by_id(77));  // unnamed
}

// The name comes from the live effect object with the id in the lowest slot, whether it is
// bound to a global or not, also after the objects named earlier have died.
TEST(VMSetupTest, EffectNamesFollowTheLiveObjects) {
  VM vm;
  auto effect = [&](EffectId id, const char* name) {
    vm::Effect e;
    e.id = id;
    e.name = vm.interner().intern(name);
    return vm.heap().alloc_no_gc(std::move(e));
  };
  const InternKey g = vm.interner().intern("g");
  effect(40, "Loose");  // never bound: found on the heap
  EXPECT_EQ(vm.effect_name_by_id(40), "Loose");
  const HeapKey bound = effect(40, "Bound");  // a higher slot, bound afterwards
  vm.set_global(g, VMValue::heap_ref(bound));
  EXPECT_EQ(vm.effect_name_by_id(40), "Loose");
  vm.heap().collect();  // the unbound one dies
  EXPECT_EQ(vm.effect_name_by_id(40), "Bound");
  vm.set_global(g, VMValue::nil());
  vm.heap().collect();
  EXPECT_FALSE(vm.effect_name_by_id(40));
  // A lower slot bound after a higher one takes over (the freed slots are reused first).
  const HeapKey high = effect(41, "High");
  vm.set_global(vm.interner().intern("h"), VMValue::heap_ref(high));
  EXPECT_EQ(vm.effect_name_by_id(41), "High");
  const HeapKey low = effect(41, "Low");
  if (low.index < high.index) {
    vm.set_global(vm.interner().intern("l"), VMValue::heap_ref(low));
    EXPECT_EQ(vm.effect_name_by_id(41), "Low");
  }
}

TEST(VMSetupTest, GlobalSlots) {
  VM vm;
  const InternKey x = vm.interner().intern("x"), y = vm.interner().intern("y");
  vm.set_global(x, VMValue::integer(1));
  EXPECT_EQ(*vm.global_slot(x), 169u);
  vm.set_global(x, VMValue::integer(2));
  EXPECT_EQ(*vm.global_slot(x), 169u);
  EXPECT_EQ(*vm.get_global(x), VMValue::integer(2));
  // A reserved slot reads as undefined until defined; defining keeps the slot.
  EXPECT_EQ(vm.reserve_global_slot(y), 170u);
  EXPECT_FALSE(vm.get_global(y));
  EXPECT_TRUE(vm.globals()[170].is_unbound());
  EXPECT_EQ(vm.reserve_global_slot(x), 169u);
  vm.set_global(y, VMValue::nil());
  EXPECT_EQ(*vm.global_slot(y), 170u);
  EXPECT_EQ(*vm.get_global(y), VMValue::nil());
  EXPECT_FALSE(vm.get_global(vm.interner().intern("z")));
}

TEST(VMSetupTest, HostFunctionsNeverAlias) {
  VM vm;
  auto f = [](VM&, std::span<const VMValue>) -> NativeResult { return Ok(VMValue::integer(1)); };
  EXPECT_EQ(vm.register_dynamic_native("f", f), 160u);
  EXPECT_EQ(vm.register_dynamic_native("g", f), 161u);
  EXPECT_EQ(vm.register_dynamic_native("f", f), 162u);
  EXPECT_EQ(*vm.get_global(vm.interner().intern("f")), VMValue::native_fn(162));
  EXPECT_EQ(vm.dynamic_natives().size(), 3u);
  // Past 16 bits, with the numbers of the functions no value names any more taken again:
  // never the number of one that a global holds.
  for (int i = 0; i < 70000; ++i) {
    const uint32_t h = vm.register_dynamic_native("h", f);
    ASSERT_TRUE(h != 161u && h != 162u) << h;
  }
  const uint32_t h = vm.get_global(vm.interner().intern("h"))->native_index();
  EXPECT_LT(h, 160u + 2 * VM::kHostFunctionBatch);
  vm.heap().collect();
  EXPECT_EQ(vm.dangling_host_function_ref(), std::nullopt);
  GcInhibitScope no_gc(vm.heap());
  EXPECT_EQ(*vm.call_native_by_idx(h, {}), VMValue::integer(1));
}

TEST(VMSetupTest, HostHandlersByEffectId) {
  VM vm;
  EXPECT_EQ(vm.native_handler(kConsoleEffectId), nullptr);
  vm.register_native_handler(kConsoleEffectId, [](VM&, InternKey, std::span<const VMValue>) {
    return Result<HandlerAction, VMError>(Ok(HandlerAction::resume(VMValue::integer(1))));
  });
  vm.register_native_handler(kConsoleEffectId, [](VM&, InternKey, std::span<const VMValue>) {
    return Result<HandlerAction, VMError>(Ok(HandlerAction::abort(VMValue::integer(2))));
  });
  auto h = vm.native_handler(kConsoleEffectId);
  ASSERT_NE(h, nullptr);
  auto r = (*h)(vm, InternKey{0}, {});
  EXPECT_EQ(r->kind, HandlerAction::Kind::Abort);
  EXPECT_EQ(r->value, VMValue::integer(2));
}

TEST(VMSetupTest, TypeRegistry) {
  VM vm;
  TypeRegistry& reg = vm.type_registry_mut();
  const InternKey a = vm.interner().intern("A"), b = vm.interner().intern("B");
  VariantDef v;
  v.name = a;
  v.field_names = {vm.interner().intern("x")};
  v.field_index[v.field_names[0]] = 0;
  EXPECT_EQ(*reg.register_type(a, {v}), 0u);
  EXPECT_EQ(*reg.register_type(b, {}), 1u);
  EXPECT_EQ(*reg.register_type(a, {}), 2u);
  EXPECT_EQ(*reg.get_by_name(a), 2u);
  ASSERT_NE(reg.get(0), nullptr);
  EXPECT_EQ(reg.get(0)->variants.size(), 1u);
  EXPECT_EQ(reg.get(3), nullptr);
  EXPECT_EQ(reg.type_count(), 3u);
  size_t n = 0;
  reg.iter_variants([&](TypeId t, uint8_t idx, const VariantDef&) {
    EXPECT_EQ(t, 0u);
    EXPECT_EQ(idx, 0);
    ++n;
  });
  EXPECT_EQ(n, 1u);
}

TEST(VMSetupTest, Documentation) {
  VM vm;
  EXPECT_EQ(vm.docs().size(), 155u);
  for (const auto& [name, entry] : vm.docs()) {
    EXPECT_EQ(entry.kind, DefKind::Native);
    EXPECT_FALSE(entry.span);
  }
  const InternKey subvec = *vm.interner().lookup("__subvec");
  EXPECT_FALSE(vm.docs().contains(subvec));
  const DocEntry& nano = vm.docs().at(*vm.interner().lookup("nano-time"));
  EXPECT_EQ(nano.docstring, "-> Int\nCurrent time in nanoseconds.");
  DocTable more;
  more[*vm.interner().lookup("nth")] = DocEntry{"mine", DefKind::Defn, std::nullopt};
  vm.merge_docs(more);
  EXPECT_EQ(vm.docs().at(*vm.interner().lookup("nth")).docstring, "mine");
}

// The stack doubles up to its bound, then grows by an eighth: a stack at the bound takes little
// more than the bound. A growth always makes room for what is asked.
TEST(ValueStackTest, GrowthDoublesUpToTheBoundThenByAnEighth) {
  constexpr size_t kMax = ValueStack::kMaxValues;
  const struct {
    size_t capacity, size, n, grown;
  } cases[] = {
      {0, 0, 1, 64},
      {64, 64, 1, 128},
      {64, 10, 1000, 1010},
      {kMax / 2, kMax / 2, 1, kMax},
      {3 * kMax / 4, 3 * kMax / 4, 1, kMax},
      {kMax, kMax, 1, kMax + kMax / 8},
      {kMax, kMax, kMax, 2 * kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValueStack::grown_capacity(c.capacity, c.size, c.n), c.grown)
        << c.capacity << " " << c.size << " " << c.n;
  }
}

// The stack's array is on the memory account: each growth charges the new block and gives the
// old one back, a copy charges its own, and trim() gives a big array back once the stack holds
// little (and leaves one that holds much).
TEST(ValueStackTest, TheArrayIsOnTheAccount) {
  const int64_t before = memory::used();
  const auto held = [&] { return memory::used() - before; };
  const auto bytes = [](const ValueStack& s) {
    return static_cast<int64_t>(ValueStack::block_bytes(s.capacity()));
  };
  {
    ValueStack s;
    for (int64_t i = 0; i < 100000; ++i) s.push_back(VMValue::integer(i));
    EXPECT_EQ(held(), bytes(s));
    ValueStack copy(s);
    EXPECT_EQ(held(), 2 * bytes(s));
  }
  EXPECT_EQ(held(), 0);

  ValueStack s;
  s.reserve(ValueStack::kTrimAbove + 1);
  s.resize(ValueStack::kKeptValues / 2 + 1);
  s.trim();  // holds more than half of what it would keep
  EXPECT_EQ(s.capacity(), ValueStack::kTrimAbove + 1);
  s.truncate(ValueStack::kKeptValues / 2);
  s.back() = VMValue::integer(7);
  s.trim();
  EXPECT_EQ(s.capacity(), ValueStack::kKeptValues);
  EXPECT_EQ(s.size(), ValueStack::kKeptValues / 2);
  EXPECT_EQ(s.back(), VMValue::integer(7));
  EXPECT_EQ(held(), bytes(s));
}

}  // namespace
}  // namespace tarvolk::vm
