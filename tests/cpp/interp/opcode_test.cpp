// The instructions one by one on hand-built prototypes, the disassembler, single stepping and
// the bounds checks on operands.
#include <gtest/gtest.h>

#include "core/vm/disassemble.h"
#include "core/vm/interp_access.h"
#include "tests/cpp/interp/asm.h"
#include "tests/cpp/variant_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::Asm;
using testing::at_rest;
using testing::make_effect;
using testing::outcome;
using testing::run_text;
using testing::show;

class Opcodes : public ::testing::Test {
 protected:
  InternKey key(std::string_view s) { return vm.interner().intern(s); }
  VM vm;
};

TEST_F(Opcodes, StackAndConstants) {
  Asm a(vm);
  a.i(1).i(2).op(OpCode::Pop).op(OpCode::Dup).op(OpCode::Add).ret();
  EXPECT_EQ(run_text(vm, a), "2");
  EXPECT_TRUE(at_rest(vm));

  Asm u(vm);
  u.op(OpCode::Pop).ret();
  EXPECT_EQ(run_text(vm, u), "error: Stack underflow");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Opcodes, LocalsAndTheirBounds) {
  Asm a(vm);
  a.locals(2).i(7).op(OpCode::SetLocal, 1).local(1).local(0).op(OpCode::MakeVector, 2).ret();
  EXPECT_EQ(run_text(vm, a), "[7 nil]");

  // GetLocal of a slot at or above the height: index fp + A, length the height.
  Asm g(vm);
  g.locals(1).i(5).op(OpCode::GetLocal, 4).ret();
  EXPECT_EQ(run_text(vm, g), "error: Index 4 out of bounds for length 2");
  // SetLocal: the length after the pop.
  Asm s(vm);
  s.locals(1).i(5).op(OpCode::SetLocal, 3).ret();
  EXPECT_EQ(run_text(vm, s), "error: Index 3 out of bounds for length 1");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Opcodes, Upvalues) {
  // (fn [] (set! up0 (+ up0 1)) up0) over a captured 41.
  Asm inner(vm);
  inner.op(OpCode::GetUpvalue, 0).i(1).op(OpCode::Add).op(OpCode::SetUpvalue, 0);
  inner.op(OpCode::GetUpvalue, 0).ret();
  const uint32_t ip = inner.add();
  Asm top(vm);
  top.locals(1).i(41).closure(ip, 1).op(OpCode::SetLocal, 0);
  top.local(0).call(0).op(OpCode::Pop).local(0).call(0).ret();
  EXPECT_EQ(run_text(vm, top), "43");

  Asm none(vm);
  none.op(OpCode::GetUpvalue, 0).ret();
  EXPECT_EQ(run_text(vm, none), "error: Type error: no closure for upvalue access");
  Asm none_set(vm);
  none_set.op(OpCode::SetUpvalue, 0).ret();  // tested before the pop
  EXPECT_EQ(run_text(vm, none_set), "error: Type error: no closure for upvalue access");
}

TEST_F(Opcodes, Globals) {
  Asm a(vm);
  a.i(3).op(OpCode::Dup).def("x").global("x").op(OpCode::Add).ret();
  EXPECT_EQ(run_text(vm, a), "6");
  Asm set(vm);
  set.i(9).opx(OpCode::SetGlobal, set.sym("x")).global("x").ret();
  EXPECT_EQ(run_text(vm, set), "9");

  Asm undefined(vm);
  undefined.global("nope").ret();
  EXPECT_EQ(run_text(vm, undefined), "error: Undefined variable: nope");
  Asm not_symbol(vm);
  not_symbol.opx(OpCode::GetGlobal, not_symbol.k(VMValue::integer(1))).ret();
  EXPECT_EQ(run_text(vm, not_symbol), "error: Type error: expected symbol");
  Asm def_not_symbol(vm);
  def_not_symbol.opx(OpCode::DefGlobal, def_not_symbol.k(VMValue::integer(1))).ret();
  EXPECT_EQ(run_text(vm, def_not_symbol), "error: Type error: expected symbol");

  // A slot reserved for a predicted definition that never ran is an undefined variable, never
  // another global; a slot beyond the table too.
  const uint32_t slot = vm.reserve_global_slot(key("later"));
  Asm predicted(vm);
  predicted.opx(OpCode::GetGlobalSlot, static_cast<uint16_t>(slot)).ret();
  EXPECT_EQ(run_text(vm, predicted), "error: Undefined variable: later");
  Asm beyond(vm);
  beyond.opx(OpCode::GetGlobalSlot, 60000).ret();
  EXPECT_EQ(run_text(vm, beyond), "error: Undefined variable: #60000");
  Asm by_slot(vm);
  by_slot.opx(OpCode::GetGlobalSlot, static_cast<uint16_t>(*vm.global_slot(key("x")))).ret();
  EXPECT_EQ(run_text(vm, by_slot), "9");
}

TEST_F(Opcodes, DefGlobalNamesAnUnnamedEffect) {
  Effect e;
  e.id = vm.fresh_effect_id();
  const HeapKey k = vm.heap().alloc_no_gc(std::move(e));
  Asm a(vm);
  a.konst(VMValue::heap_ref(k)).def("Log").nil().ret();
  ASSERT_EQ(run_text(vm, a), "nil");
  EXPECT_EQ(vm.effect_name_by_id(1), "Log");
  // A named effect keeps its name.
  Asm again(vm);
  again.konst(VMValue::heap_ref(k)).def("Other").nil().ret();
  ASSERT_EQ(run_text(vm, again), "nil");
  EXPECT_EQ(vm.effect_name_by_id(1), "Log");
}

TEST_F(Opcodes, JumpsAndTruth) {
  // JumpIfFalse treats only nil and false as false: 0, "" and () are true.
  const VMValue cases[] = {VMValue::integer(0), testing::str(vm, ""), VMValue(), VMValue::boolean(false),
                           VMValue::boolean(true)};
  const char* expected[] = {":t", ":t", ":f", ":f", ":t"};
  // Each jump skips to the other answer: JumpIfFalse to :f, JumpIfTrue to :t.
  const struct {
    OpCode op;
    const char* fall_through;
    const char* jumped_to;
  } jumps[] = {{OpCode::JumpIfFalse, "t", "f"}, {OpCode::JumpIfTrue, "f", "t"}};
  for (size_t n = 0; n < std::size(cases); ++n) {
    for (const auto& jump : jumps) {
      Asm a(vm);
      a.konst(cases[n]);
      const size_t j = a.jump(jump.op);
      a.keyword(jump.fall_through).ret();
      a.bind(j);
      a.keyword(jump.jumped_to).ret();
      EXPECT_EQ(run_text(vm, a), expected[n]) << n << " " << jump.jumped_to;
    }
  }
  Asm n(vm);
  n.nil().op(OpCode::Not).i(0).op(OpCode::Not).op(OpCode::MakeList, 2).ret();
  EXPECT_EQ(run_text(vm, n), "(true false)");
  // Offset 0 is a no-op; a backward jump loops.
  Asm z(vm);
  z.jump_to(OpCode::Jump, 1);
  z.i(5).ret();
  EXPECT_EQ(run_text(vm, z), "5");
}

TEST_F(Opcodes, MakeCollections) {
  // take n takes what is there: MakeList 3 over two values.
  Asm l(vm);
  l.i(1).i(2).opx(OpCode::MakeList, 3).ret();
  EXPECT_EQ(run_text(vm, l), "(1 2)");
  // MakeMap 2 with three values: one entry from the two deepest, the third dropped.
  Asm m(vm);
  m.keyword("a").i(1).keyword("b").opx(OpCode::MakeMap, 2).ret();
  EXPECT_EQ(run_text(vm, m), "{:a 1}");
  // Equal keys: the later pair wins; string keys are canonicalised.
  Asm m2(vm);
  m2.konst(testing::str(vm, "k")).i(1).konst(testing::str(vm, "k")).i(2).opx(OpCode::MakeMap, 2).ret();
  EXPECT_EQ(run_text(vm, m2), "{\"k\" 2}");
  Asm s(vm);
  s.konst(testing::str(vm, "x")).konst(testing::str(vm, "x")).i(3).opx(OpCode::MakeSet, 3).ret();
  EXPECT_EQ(run_text(vm, s), "#{\"x\" 3}");
  Asm v(vm);
  v.i(1).i(2).i(3).opx(OpCode::MakeVector, 2).op(OpCode::MakeList, 2).ret();
  EXPECT_EQ(run_text(vm, v), "(1 [2 3])");
}

TEST_F(Opcodes, MakeVariant) {
  const TypeId id = *vm.type_registry_mut().register_type(
      key("Shape"), {variant_testing::variant_def(vm.interner(), "Point", {"x", "y"}),
                     variant_testing::variant_def(vm.interner(), "None")});
  const HeapKey single = vm.heap().alloc_no_gc(VariantInstance::make(id, 1, {}));
  vm.type_registry_mut().get_mut(id)->variants[1].singleton_key = single;

  Asm a(vm);
  a.i(1).i(2).opx(OpCode::MakeVariant, static_cast<uint16_t>(id), 0).ret();
  EXPECT_EQ(run_text(vm, a), "#variant" + std::to_string(id << 8) + "(1 2)");
  Asm s(vm);
  s.opx(OpCode::MakeVariant, static_cast<uint16_t>(id), 1).ret();
  auto r = vm.run(s.add(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->heap_key(), single);
  Asm bad(vm);
  bad.opx(OpCode::MakeVariant, 77, 0).ret();
  EXPECT_EQ(run_text(vm, bad), "error: Type error: unknown variant type");
  Asm bad_variant(vm);
  bad_variant.opx(OpCode::MakeVariant, static_cast<uint16_t>(id), 9).ret();
  EXPECT_EQ(run_text(vm, bad_variant), "error: Value error: internal error: variant index out of range");
}

TEST_F(Opcodes, CallNativeAndHostFunctions) {
  const uint32_t idx = vm.register_dynamic_native("pair", [](VM& m, std::span<const VMValue> args) -> NativeResult {
    EXPECT_GT(m.heap().gc_inhibit_depth(), 0u);  // natives run inhibited
    if (args.size() != 2) return Err(VMError::arity_mismatch(2, args.size()));
    return Ok(VMValue::integer(args[0].int_value() * 10 + args[1].int_value()));
  });
  Asm a(vm);
  a.i(4).i(2).opx(OpCode::CallNative, static_cast<uint16_t>(idx), 2).ret();
  EXPECT_EQ(run_text(vm, a), "42");
  EXPECT_EQ(vm.heap().gc_inhibit_depth(), 0u);
  // A failing native: its arguments are gone, the depth is back.
  Asm f(vm);
  f.i(1).opx(OpCode::CallNative, static_cast<uint16_t>(idx), 1).ret();
  EXPECT_EQ(run_text(vm, f), "error: Wrong number of arguments: expected 2, got 1");
  EXPECT_EQ(vm.heap().gc_inhibit_depth(), 0u);
  EXPECT_TRUE(at_rest(vm));
  // The same through a native value called with Call.
  Asm c(vm);
  c.i(5).i(3).global("pair").call(2).ret();
  EXPECT_EQ(run_text(vm, c), "53");
}

TEST_F(Opcodes, BadOperandsAreInternalErrorsNotCrashes) {
  struct Case {
    std::vector<uint32_t> code;
    std::string expected;
  };
  // Constant operands of Const and GetGlobal and jump targets are checked once per prototype.
  const std::string malformed =
      "error: Value error: internal error: malformed prototype (a constant or jump operand outside its tables)";
  const Case cases[] = {
      {{opcode::encode_x(OpCode::Const, 40), opcode::encode(OpCode::Return)}, malformed},
      {{opcode::encode_x(OpCode::GetGlobal, 40), opcode::encode(OpCode::Return)}, malformed},
      {{opcode::encode_jump(OpCode::Jump, 100)}, malformed},
      {{opcode::encode_jump(OpCode::JumpIfTrue, -5)}, malformed},
      {{opcode::encode_jump(OpCode::Jump, 0)}, "error: Value error: internal error: instruction index beyond the code"},
      {{opcode::encode(OpCode::GetUpvalue, 3)}, "error: Type error: no closure for upvalue access"},
      {{opcode::encode(OpCode::Pop)}, "error: Stack underflow"},
      {{opcode::encode_x(OpCode::Const, 0)}, "error: Value error: internal error: instruction index beyond the code"},
      {{opcode::encode_x(OpCode::MakeClosure, 5000), opcode::encode(OpCode::Return)},
       "error: Value error: internal error: MakeClosure names an unknown prototype"},
      {{43}, "error: Invalid opcode: 43"},
      {{58}, "error: Invalid opcode: 58"},
      {{254}, "error: Invalid opcode: 254"},
      {{255}, "error: Invalid opcode: 255"},
  };
  for (const Case& c : cases) {
    Prototype p;
    p.code = c.code;
    p.constants = {VMValue::integer(1)};
    EXPECT_EQ(outcome(vm, vm.run(vm.add_prototype(p), {})), c.expected) << disassemble(p);
    EXPECT_TRUE(at_rest(vm));
  }
}

TEST_F(Opcodes, Disassembler) {
  Asm a(vm);
  a.arity(1).i(2).local(0).op(OpCode::Lt);
  const size_t j = a.jump(OpCode::JumpIfFalse);
  a.perform_op("Log", "info", 1).closure(3, 2).ret();
  a.bind(j);
  a.keyword("done").ret();
  const Prototype p = a.build();
  EXPECT_EQ(disassemble(p, &vm.interner()),
            "   0  Const 0                 ; 2\n"
            "   1  GetLocal 0\n"
            "   2  Lt\n"
            "   3  JumpIfFalse +3          ; -> 7\n"
            "   4  PerformOp 1 2 1         ; Log/info\n"
            "   5  MakeClosure 0 2         ; proto 3\n"
            "   6  Return\n"
            "   7  Const 3                 ; :done\n"
            "   8  Return\n");
  EXPECT_EQ(disassemble_word(200), "Invalid(200)");
  EXPECT_EQ(disassemble_word(opcode::encode_x(OpCode::CallNative, 300, 2)), "CallNative 300 2");
}

// The loop runs common sequences (a local and a constant or another local under + - or a
// comparison and JumpIfFalse, two SetLocals, GetGlobalSlot and Call) as one step; each must
// do exactly what its instructions do one by one, with any operand, a bad one included, and
// when a jump enters it halfway.
TEST_F(Opcodes, SequencesRunAsTheirInstructions) {
  using O = OpCode;
  const InternKey g = key("g");
  vm.set_global(g, VMValue());
  const uint16_t gslot = static_cast<uint16_t>(*vm.global_slot(g));
  Asm inc(vm);
  inc.arity(1).local(0).i(100).op(O::Add).ret();
  const uint32_t inc_proto = inc.add();
  struct Case {
    const char* name;
    VMValue x, y;  // locals 0 and 1
    std::function<void(Asm&)> body;
    std::string expected;
  };
  const VMValue i7 = VMValue::integer(7), i3 = VMValue::integer(3);
  const VMValue half = VMValue::floating(0.5), kw = VMValue::keyword(key("k"));
  auto arith = [](O second, O op) {
    return [=](Asm& a) {
      a.local(0);
      second == O::Const ? a.i(3) : a.local(1);
      a.op(op).ret();
    };
  };
  // JumpIfFalse after the comparison: :t when it holds, :f when not.
  auto branch = [](O second, O cmp) {
    return [=](Asm& a) {
      a.local(0);
      second == O::Const ? a.i(3) : a.local(1);
      a.op(cmp);
      const size_t j = a.jump(O::JumpIfFalse);
      a.keyword("t").ret();
      a.bind(j);
      a.keyword("f").ret();
    };
  };
  const Case cases[] = {
      {"local+const", i7, i3, arith(O::Const, O::Add), "10"},
      {"local-const", i7, i3, arith(O::Const, O::Sub), "4"},
      {"local+local", i7, i3, arith(O::GetLocal, O::Add), "10"},
      {"local-local", i7, i3, arith(O::GetLocal, O::Sub), "4"},
      {"wraps", VMValue::integer(INT64_MAX), i3, arith(O::Const, O::Add), "-9223372036854775806"},
      {"float operand", half, i3, arith(O::Const, O::Add), "3.5"},
      {"float second", i7, half, arith(O::GetLocal, O::Sub), "6.5"},
      {"bad operand", kw, i3, arith(O::GetLocal, O::Add), "error: Type error: expected numbers"},
      {"local out of range", i7, i3,
       [](Asm& a) { a.op(O::GetLocal, 9).i(1).op(O::Add).ret(); },
       "error: Index 9 out of bounds for length 2"},
      {"second local out of range", i7, i3,
       [](Asm& a) { a.local(0).op(O::GetLocal, 9).op(O::Sub).ret(); },
       "error: Index 9 out of bounds for length 3"},
      // The second GetLocal reads the slot the first one has just pushed.
      {"second local is the pushed one", i7, i3,
       [](Asm& a) { a.local(0).op(O::GetLocal, 2).op(O::Add).ret(); }, "14"},
      {"lt holds", i3 /* 3 < 3 */, i7, branch(O::Const, O::Lt), ":f"},
      {"lt local", i3, i7, branch(O::GetLocal, O::Lt), ":t"},
      {"le", i3, i7, branch(O::Const, O::Le), ":t"},
      {"gt", i7, i3, branch(O::GetLocal, O::Gt), ":t"},
      {"ge", i3, i7, branch(O::GetLocal, O::Ge), ":f"},
      {"eq", i3, i7, branch(O::Const, O::Eq), ":t"},
      {"eq local", i3, i7, branch(O::GetLocal, O::Eq), ":f"},
      {"eq across kinds", VMValue::floating(3.0), i7, branch(O::Const, O::Eq), ":t"},
      {"compare float", half, i7, branch(O::GetLocal, O::Lt), ":t"},
      {"compare bad operand", kw, i7, branch(O::Const, O::Lt), "error: Type error: expected numbers"},
      // Two SetLocals: the top to the first slot, the value below to the second.
      {"set pair", i7, i3, [](Asm& a) {
         a.i(1).i(2).op(O::SetLocal, 0).op(O::SetLocal, 1).local(0).local(1);
         a.op(O::MakeList, 2).ret();
       }, "(2 1)"},
      // The first store lands on the slot of the second value (local 2 is that slot).
      {"set pair over its operand", i7, i3, [](Asm& a) {
         a.i(1).i(2).op(O::SetLocal, 2).op(O::SetLocal, 0).local(0).ret();
       }, "2"},
      {"set pair too few values", i7, i3, [](Asm& a) {
         a.i(1).op(O::SetLocal, 0).op(O::SetLocal, 1).ret();
       }, "error: Index 1 out of bounds for length 1"},
      {"global call", i7, i3, [&](Asm& a) {
         a.closure(inc_proto).def("g").local(0).opx(O::GetGlobalSlot, gslot).call(1).ret();
       }, "107"},
      {"unbound global call", i7, i3, [&](Asm& a) {
         a.local(0).opx(O::GetGlobalSlot, 60000).call(1).ret();
       }, "error: Undefined variable: #60000"},
      // A jump to the middle of a sequence runs the rest of it.
      {"jump into the middle", i7, i3, [](Asm& a) {
         a.i(40);
         const size_t j = a.jump(O::Jump);
         a.local(0);
         a.bind(j);
         a.i(2).op(O::Add).ret();
       }, "42"},
  };
  for (const Case& c : cases) {
    Asm a(vm);
    a.arity(2);
    c.body(a);
    const VMValue args[] = {c.x, c.y};
    EXPECT_EQ(outcome(vm, vm.run(a.add(), args)), c.expected) << c.name;
    EXPECT_TRUE(at_rest(vm)) << c.name;
  }
}

TEST_F(Opcodes, SingleStepping) {
  Asm a(vm);
  // GetLocal, Const, Add run as one instruction in a loop, but one by one when stepping.
  a.locals(1).i(1).op(OpCode::SetLocal, 0).local(0).i(2).op(OpCode::Add).ret();
  ASSERT_TRUE(InterpAccess::setup_call(vm, a.add(), std::nullopt, {}));
  int steps = 0;
  for (;;) {
    auto r = InterpAccess::step(vm);
    ASSERT_TRUE(r);
    ++steps;
    if (r->kind == StepResult::Kind::Return) {
      EXPECT_EQ(show(vm, r->value), "3");
      break;
    }
  }
  EXPECT_EQ(steps, 6);
  EXPECT_TRUE(at_rest(vm));
  // Perform yields to the caller of step with the effect's id, the operation and the arguments.
  make_effect(vm, "E");
  Asm p(vm);
  p.i(7).perform("E", 1).ret();
  ASSERT_TRUE(InterpAccess::setup_call(vm, p.add(), std::nullopt, {}));
  ASSERT_TRUE(InterpAccess::step(vm));
  auto y = InterpAccess::step(vm);
  ASSERT_TRUE(y);
  ASSERT_EQ(y->kind, StepResult::Kind::Yield);
  EXPECT_EQ(y->op_name, key("E"));
  ASSERT_EQ(y->args.size(), 1u);
  EXPECT_EQ(show(vm, y->args[0]), "7");
  // Nothing pushed the value.
  EXPECT_EQ(outcome(vm, InterpAccess::execute_rich(vm)), "error: Stack underflow");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Opcodes, RunOfVariadicAndPlainPrototypes) {
  Asm v(vm);
  v.arity(1).variadic().locals(2).local(0).local(1).op(OpCode::MakeList, 2).ret();
  const uint32_t vp = v.add();
  const VMValue three[] = {VMValue::integer(1), VMValue::integer(2), VMValue::integer(3)};
  EXPECT_EQ(outcome(vm, vm.run(vp, three)), "(1 (2 3))");
  EXPECT_EQ(outcome(vm, vm.run(vp, std::span(three, 1))), "(1 ())");
  EXPECT_EQ(outcome(vm, vm.run(vp, {})), "error: Wrong number of arguments: expected 1, got 0");
  // Non-variadic: extra arguments are pushed, missing ones read as nil.
  Asm p(vm);
  p.arity(2).locals(3).local(0).local(1).local(2).op(OpCode::MakeList, 3).ret();
  const uint32_t pp = p.add();
  EXPECT_EQ(outcome(vm, vm.run(pp, std::span(three, 1))), "(1 nil nil)");
  EXPECT_EQ(outcome(vm, vm.run(pp, three)), "(1 2 3)");
  EXPECT_TRUE(at_rest(vm));
}

}  // namespace
}  // namespace tarvolk::vm
