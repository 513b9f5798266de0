// The call protocol: every callable kind through Call and VM::apply, clause selection by
// arity, patterns and guards, rest arguments, tail calls and the limits on nesting.
#include <gtest/gtest.h>

#include <memory>

#include "core/vm/interp_access.h"
#include "tests/cpp/interp/asm.h"
#include "tests/cpp/variant_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::Asm;
using testing::at_rest;
using testing::outcome;
using testing::run_text;
using testing::show;
using Pat = CompiledPattern;
using variant_testing::variant_def;

// Fixture with one VM per test. Each helper that builds a heap value passes it through keep, so
// its key joins the machine's external roots. That lets a value made before a run survive the
// collections the run may trigger, including GC-stress builds that collect at every collection
// point.
class Calls : public ::testing::Test {
 protected:
  InternKey key(std::string_view s) { return vm.interner().intern(s); }
  VMValue kw(std::string_view s) { return VMValue::keyword(key(s)); }
  VMValue str(std::string_view s) { return testing::str(vm, s); }
  // Vectors and lists share SeqData and differ only in SeqKind. show prints one in brackets and
  // the other in parentheses, and KeywordMapSetVectorCallees shows that a vector can be called but
  // a list cannot.
  VMValue vec(std::initializer_list<VMValue> xs) {
    return keep(VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{VMVector(xs), SeqKind::Vector})));
  }
  VMValue list(std::initializer_list<VMValue> xs) {
    return keep(VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{VMVector(xs), SeqKind::List})));
  }
  // make_map_from takes alternating keys and values, so the pairs are flattened first: {{:a, 1}}
  // becomes [:a 1].
  VMValue map(std::initializer_list<std::pair<VMValue, VMValue>> kvs) {
    std::vector<VMValue> flat;
    for (const auto& [k, v] : kvs) {
      flat.push_back(k);
      flat.push_back(v);
    }
    return keep(VMValue::heap_ref(vm.make_map_from(flat)));
  }
  VMValue set(std::initializer_list<VMValue> xs) {
    return keep(VMValue::heap_ref(vm.make_set_from(std::vector<VMValue>(xs))));
  }
  // A closure object over the clauses, without upvalues.
  VMValue closure(std::vector<ClauseInfo> clauses) {
    // clauses is held through a shared pointer to a const vector. The closure gets no upvalues, so
    // bodies and guards may only read their locals.
    Closure c;
    c.clauses = std::make_shared<const std::vector<ClauseInfo>>(std::move(clauses));
    return keep(VMValue::heap_ref(vm.heap().alloc_no_gc(std::move(c))));
  }
  VMValue keep(VMValue v) { return testing::keep(vm, v); }
  // proto is the body prototype and arity the number of fixed parameters. patterns holds one
  // pattern per parameter; when it is empty, arguments go straight into locals. guard is an
  // optional prototype run before the body. With variadic set, arguments beyond arity arrive as
  // one list in the next local, so three arguments to arity 2 give (1 2 (3)).
  static ClauseInfo clause(uint32_t proto, uint8_t arity, std::vector<Pat> patterns = {},
                           std::optional<uint32_t> guard = std::nullopt, bool variadic = false) {
    ClauseInfo c;
    c.proto_idx = proto;
    c.arity = arity;
    c.patterns = std::move(patterns);
    c.guard_proto_idx = guard;
    c.is_variadic = variadic;
    return c;
  }
  // A body that returns its locals 0..n-1 as a list (and a tag keyword first).
  uint32_t body(std::string_view tag, uint8_t locals) {
    // For example, body("two", 2) emits Const :two, GetLocal 0, GetLocal 1, MakeList 3 and Return,
    // so calling it with 7 and 8 gives (:two 7 8).
    Asm b(vm);
    b.locals(locals).keyword(tag);
    for (uint8_t i = 0; i < locals; ++i) b.local(i);
    // The count is locals + 1 because the tag keyword is the list's first element.
    b.opx(OpCode::MakeList, static_cast<uint16_t>(locals + 1)).ret();
    return b.add();
  }
  // Calls `callee` with `args` through the Call instruction.
  std::string call(VMValue callee, std::initializer_list<VMValue> args) {
    // Arguments are pushed in order and the callee last, on top of them; Call's operand is only
    // the argument count.
    Asm a(vm);
    for (const VMValue& v : args) a.konst(v);
    a.konst(callee).call(static_cast<uint8_t>(args.size())).ret();
    return run_text(vm, a);
  }
  // This goes through VM::apply instead of the Call instruction. The two paths word arity errors
  // differently and accept different callees, as ArityAcrossClauses and ApplyOfEveryKind show.
  std::string apply(VMValue callee, std::vector<VMValue> args) {
    return outcome(vm, vm.apply(callee, args));
  }
  VM vm;
};

TEST_F(Calls, KeywordMapSetVectorCallees) {
  // The map {:a 1}, shared by the keyword and map cases below.
  const VMValue m = map({{kw("a"), VMValue::integer(1)}});
  // In the cases below, a keyword looks itself up in its first argument, with an optional default.
  // A vector indexes by integer and checks bounds on both sides. A map looks up its argument, with
  // an optional default, and a set returns the member or nil. Lists, nil, integers and strings are
  // not callable. The arity message names 1 even for callees that also accept a default.
  const struct {
    VMValue callee;
    std::vector<VMValue> args;
    const char* expected;
  } cases[] = {
      {kw("a"), {m}, "1"},
      {kw("b"), {m, VMValue::integer(0)}, "0"},
      {kw("a"), {VMValue::integer(5)}, "nil"},
      {kw("a"), {}, "error: Wrong number of arguments: expected 1, got 0"},
      {kw("a"), {m, VMValue::integer(1), VMValue::integer(2)}, "error: Wrong number of arguments: expected 1, got 3"},
      {vec({VMValue::integer(10), VMValue::integer(20), VMValue::integer(30)}), {VMValue::integer(1)}, "20"},
      {vec({VMValue::integer(10), VMValue::integer(20), VMValue::integer(30)}), {VMValue::integer(3)}, "error: Index 3 out of bounds for length 3"},
      {vec({VMValue::integer(10)}), {VMValue::integer(-1)}, "error: Index -1 out of bounds for length 1"},
      {vec({VMValue::integer(10)}), {VMValue::floating(1.0)}, "error: Type error: vector index must be integer"},
      {vec({}), {}, "error: Wrong number of arguments: expected 1, got 0"},
      {list({VMValue::integer(10)}), {VMValue::integer(0)}, "error: Value is not callable"},
      {map({{str("a"), VMValue::integer(1)}}), {str("a")}, "1"},  // a fresh key finds the canonical one
      {m, {kw("zz"), VMValue::integer(9)}, "9"},
      {m, {}, "error: Wrong number of arguments: expected 1, got 0"},
      {set({str("a")}), {str("a")}, "\"a\""},
      {set({VMValue::integer(1), VMValue::integer(2)}), {VMValue::integer(2)}, "2"},
      {set({VMValue::integer(1), VMValue::integer(2)}), {VMValue::integer(3)}, "nil"},
      {set({VMValue::integer(1)}), {VMValue::integer(1), VMValue::integer(2)}, "error: Wrong number of arguments: expected 1, got 2"},
      {VMValue(), {}, "error: Value is not callable"},
      {VMValue::integer(3), {VMValue::integer(1)}, "error: Value is not callable"},
      {str("f"), {}, "error: Value is not callable"},
  };
  // Each case builds a fresh top-level prototype. at_rest after a failing case shows the error
  // left no stack, frames or handlers behind.
  for (const auto& c : cases) {
    Asm a(vm);
    for (const VMValue& v : c.args) a.konst(v);
    a.konst(c.callee).call(static_cast<uint8_t>(c.args.size())).ret();
    EXPECT_EQ(run_text(vm, a), c.expected) << show(vm, c.callee);
    EXPECT_TRUE(at_rest(vm));
  }
}

// A keyword called on a variant instance reads the field of that name. :y on Point(3, 4) gives 4,
// and :z, which Point lacks, falls back to the default :none.
TEST_F(Calls, KeywordOnAVariantInstance) {
  const TypeId id = *vm.type_registry_mut().register_type(
      key("P"), {variant_def(vm.interner(), "Point", {"x", "y"})});
  const VMValue p = keep(VMValue::heap_ref(vm.heap().alloc_no_gc(
      VariantInstance::make(id, 0, {VMValue::integer(3), VMValue::integer(4)}))));
  EXPECT_EQ(call(kw("y"), {p}), "4");
  EXPECT_EQ(call(kw("z"), {p, kw("none")}), ":none");
  EXPECT_EQ(apply(kw("x"), {p}), "3");
}

// Clauses are chosen by argument count alone. Call's error lists every accepted count, while
// apply's error names a single expected count (1 for f here, 0 for the empty closure).
TEST_F(Calls, ArityAcrossClauses) {
  const uint32_t one = body("one", 1), two = body("two", 2), rest = body("rest", 3);
  const VMValue f = closure({clause(one, 1), clause(two, 2)});
  EXPECT_EQ(call(f, {VMValue::integer(7)}), "(:one 7)");
  EXPECT_EQ(call(f, {VMValue::integer(7), VMValue::integer(8)}), "(:two 7 8)");
  const VMValue one_two_three[] = {VMValue::integer(1), VMValue::integer(2), VMValue::integer(3)};
  EXPECT_EQ(call(f, {one_two_three[0], one_two_three[1], one_two_three[2]}),
            "error: Value error: Wrong number of arguments (3), function expects [1, 2]");
  EXPECT_EQ(apply(f, {one_two_three[0], one_two_three[1], one_two_three[2]}),
            "error: Wrong number of arguments: expected 1, got 3");
  // The variadic second clause shows in the message as 2+. Two arguments reach it with an empty
  // rest list, and three with a one-element rest.
  const VMValue g = closure({clause(one, 1), clause(rest, 2, {}, std::nullopt, true)});
  EXPECT_EQ(call(g, {}), "error: Value error: Wrong number of arguments (0), function expects [1, 2+]");
  EXPECT_EQ(call(g, {one_two_three[0], one_two_three[1], one_two_three[2]}), "(:rest 1 2 (3))");
  EXPECT_EQ(apply(g, {one_two_three[0], one_two_three[1]}), "(:rest 1 2 ())");
  // An empty clause list accepts no count, so the message lists [].
  EXPECT_EQ(call(closure({}), {}), "error: Value error: Wrong number of arguments (0), function expects []");
  EXPECT_EQ(apply(closure({}), {VMValue::integer(1)}), "error: Wrong number of arguments: expected 0, got 1");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Calls, ClausePatterns) {
  const uint32_t b2 = body("seq", 2), b1 = body("plain", 1), b3 = body("three", 3);
  // The pattern needs exactly two elements. A three-element list fails it because the pattern has
  // no rest, an integer is a type error, and nil simply does not match. A string destructures by
  // character: "añ" yields two one-character strings.
  const VMValue seq_only = closure({clause(b2, 1, {[] {
                                              Pat p;
                                              p.kind = Pat::Kind::Sequential;
                                              p.required = {Pat::bind(0), Pat::bind(1)};
                                              return p;
                                            }()})});
  EXPECT_EQ(call(seq_only, {vec({VMValue::integer(1), VMValue::integer(2)})}), "(:seq 1 2)");
  EXPECT_EQ(call(seq_only, {list({VMValue::integer(1), VMValue::integer(2), VMValue::integer(3)})}),
            "error: No matching clause");
  EXPECT_EQ(call(seq_only, {VMValue::integer(5)}), "error: Type error: expected sequential");
  EXPECT_EQ(call(seq_only, {VMValue()}), "error: No matching clause");
  EXPECT_EQ(call(seq_only, {str("ab")}), "(:seq \"a\" \"b\")");
  EXPECT_EQ(call(seq_only, {str("añ")}), "(:seq \"a\" \"ñ\")");

  // A sequential first clause fails with the type error before a plain second clause is tried.
  Pat seq;
  seq.kind = Pat::Kind::Sequential;
  seq.required = {Pat::bind(0)};
  // The first clause's type error ends clause selection, so an integer never reaches the plain
  // clause. nil is no type error: it fails the pattern quietly and the second clause takes it.
  const VMValue two_clauses = closure({clause(b2, 1, {seq}), clause(b1, 1)});
  EXPECT_EQ(call(two_clauses, {VMValue::integer(5)}), "error: Type error: expected sequential");
  EXPECT_EQ(call(two_clauses, {VMValue()}), "(:plain nil)");

  // [x & more :as all] with the rest and the whole value bound.
  Pat with_rest;
  with_rest.kind = Pat::Kind::Sequential;
  with_rest.required = {Pat::bind(0)};
  // The rest binds local 1 to the remaining elements as a list, and as_slot 2 receives the whole
  // vector: [1 2 3] gives 1, (2 3) and [1 2 3].
  with_rest.rest = Boxed<Pat>(Pat::bind(1));
  with_rest.as_slot = 2;
  EXPECT_EQ(call(closure({clause(b3, 1, {with_rest})}),
                 {vec({VMValue::integer(1), VMValue::integer(2), VMValue::integer(3)})}),
            "(:three 1 (2 3) [1 2 3])");

  // A literal matches by language equality.
  Asm lit(vm);
  // The literal goes into the body prototype's constant pool, and Pat::literal refers to it by
  // that index.
  const uint16_t one_k = lit.k(VMValue::integer(1));
  lit.locals(0).keyword("lit").ret();
  const uint32_t lit_body = lit.add();
  const VMValue literal = closure({clause(lit_body, 1, {Pat::literal(one_k)}), clause(b1, 1)});
  // 1.0 matches the integer literal 1 under language equality. 2 does not, and falls through to
  // the plain clause.
  EXPECT_EQ(call(literal, {VMValue::floating(1.0)}), ":lit");
  EXPECT_EQ(call(literal, {VMValue::integer(2)}), "(:plain 2)");
}

TEST_F(Calls, AssociativeAndVariantPatterns) {
  // {:keys [a] :or {a 5}}: the default for an absent key and for a nil value.
  Asm b(vm);
  // ka and five are indices into bp's constant pool; the pattern's keys and defaults name
  // constants by these indices.
  const uint16_t ka = b.k(kw("a"));
  const uint16_t five = b.k(VMValue::integer(5));
  b.locals(1).local(0).ret();
  const uint32_t bp = b.add();
  Pat assoc;
  assoc.kind = Pat::Kind::Associative;
  assoc.keys.emplace_back(ka, Pat::bind(0));
  assoc.defaults.emplace_back(ka, five);
  const VMValue f = closure({clause(bp, 1, {assoc})});
  // The :or default of 5 applies both when :a is absent and when :a maps to nil. A non-nil value
  // wins.
  EXPECT_EQ(call(f, {map({})}), "5");
  EXPECT_EQ(call(f, {map({{kw("a"), VMValue()}})}), "5");
  EXPECT_EQ(call(f, {map({{kw("a"), VMValue::integer(2)}})}), "2");
  // nil fails the associative pattern without an error, but an integer is a type error.
  EXPECT_EQ(call(f, {VMValue()}), "error: No matching clause");
  EXPECT_EQ(call(f, {VMValue::integer(1)}), "error: Type error: expected map");

  const TypeId id = *vm.type_registry_mut().register_type(
      key("Maybe"), {variant_def(vm.interner(), "Some", {"v"}),
                     variant_def(vm.interner(), "Nothing")});
  Pat some_pat;
  some_pat.kind = Pat::Kind::Variant;
  some_pat.type_id = id;
  some_pat.variant_idx = 0;
  some_pat.field_patterns = {Pat::bind(0)};
  const uint32_t other = body("other", 1);
  // The variant pattern matches only variant 0 (Some) of type id and binds its one field. Nothing
  // falls through to the second clause.
  const VMValue g = closure({clause(bp, 1, {some_pat}), clause(other, 1)});
  const VMValue inst = keep(VMValue::heap_ref(vm.heap().alloc_no_gc(VariantInstance::make(id, 0, {kw("x")}))));
  const VMValue nothing_inst = keep(VMValue::heap_ref(vm.heap().alloc_no_gc(VariantInstance::make(id, 1, {}))));
  EXPECT_EQ(call(g, {inst}), ":x");
  // The expected tag is the type id shifted left 8 bits, with the variant index 1 in the low byte;
  // for id 3 that is 769.
  EXPECT_EQ(call(g, {nothing_inst}), "(:other #variant" + std::to_string((id << 8) | 1) + "())");
}

TEST_F(Calls, GuardsChooseClausesAndGetTheirOwnLocals) {
  // Guard (let [t (* x 2)] (> t 10)): a guard prototype with more locals than the clause.
  Asm guard(vm);
  // The guard has 2 locals while the clause body has 1: x * 2 is stored in local 1 and compared
  // with 10. For 6, 12 > 10 picks big; for 5, 10 is not above 10, so small runs.
  guard.locals(2).local(0).i(2).op(OpCode::Mul).op(OpCode::SetLocal, 1).local(1).i(10).op(OpCode::Gt).ret();
  const uint32_t gp = guard.add();
  const uint32_t big = body("big", 1), small = body("small", 1);
  const VMValue f = closure({clause(big, 1, {}, gp), clause(small, 1)});
  EXPECT_EQ(call(f, {VMValue::integer(6)}), "(:big 6)");
  EXPECT_EQ(call(f, {VMValue::integer(5)}), "(:small 5)");
  EXPECT_EQ(apply(f, {VMValue::integer(9)}), "(:big 9)");
  // A guard value of any kind counts by its truth; a failing guard fails the call.
  Asm truthy(vm);
  truthy.keyword("yes").ret();
  EXPECT_EQ(call(closure({clause(big, 1, {}, truthy.add())}), {VMValue::integer(0)}), "(:big 0)");
  Asm bad(vm);
  // Adding nil fails inside the guard, and the error ends the call instead of moving on to the
  // next clause.
  bad.local(0).nil().op(OpCode::Add).ret();
  EXPECT_EQ(call(closure({clause(big, 1, {}, bad.add()), clause(small, 1)}), {VMValue::integer(0)}),
            "error: Type error: expected numbers");
  EXPECT_TRUE(at_rest(vm));
  // Guards after patterns see the bound locals.
  Pat seq;
  seq.kind = Pat::Kind::Sequential;
  seq.required = {Pat::bind(0), Pat::bind(1)};
  Asm lt(vm);
  lt.local(0).local(1).op(OpCode::Lt).ret();
  const uint32_t pair = body("pair", 2);
  // The guard runs after the pattern, so it reads locals 0 and 1 bound from the vector. [2 1]
  // fails 2 < 1 and falls to small, which gets the whole vector.
  const VMValue g = closure({clause(pair, 1, {seq}, lt.add()), clause(small, 1)});
  EXPECT_EQ(call(g, {vec({VMValue::integer(1), VMValue::integer(2)})}), "(:pair 1 2)");
  EXPECT_EQ(call(g, {vec({VMValue::integer(2), VMValue::integer(1)})}), "(:small [2 1])");
  // eval_guard runs the guard prototype directly, given a bare Closure object and the argument
  // values: 1 < 3 gives true.
  EXPECT_EQ(outcome(vm, InterpAccess::eval_guard(
                            vm, lt.add(), vm.heap().alloc_no_gc(Closure{}),
                            std::vector<VMValue>{VMValue::integer(1), VMValue::integer(3)})),
            "true");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Calls, MultiClosureFromATemplate) {
  const uint32_t one = body("one", 1), two = body("two", 2);
  ClosureTemplate t;
  t.clauses = std::make_shared<const std::vector<ClauseInfo>>(std::vector<ClauseInfo>{clause(one, 1), clause(two, 2)});
  const VMValue tv = keep(VMValue::heap_ref(vm.heap().alloc_no_gc(std::move(t))));
  Asm a(vm);
  // MakeMultiClosure takes the constant index of a ClosureTemplate and an upvalue count of 0.
  // Calling the result with two arguments picks clause two.
  a.i(1).i(2).opx(OpCode::MakeMultiClosure, a.k(tv), 0).call(2).ret();
  EXPECT_EQ(run_text(vm, a), "(:two 1 2)");
  Asm not_template(vm);
  // A heap constant of the wrong kind and an integer constant fail with different type errors.
  not_template.opx(OpCode::MakeMultiClosure, not_template.k(str("x")), 0).ret();
  EXPECT_EQ(run_text(vm, not_template), "error: Type error: expected closure template");
  Asm not_ref(vm);
  not_ref.opx(OpCode::MakeMultiClosure, not_ref.k(VMValue::integer(3)), 0).ret();
  EXPECT_EQ(run_text(vm, not_ref), "error: Type error: expected closure template constant");
  // A template itself is not callable.
  EXPECT_EQ(call(tv, {VMValue::integer(1)}), "error: Value is not callable");
  EXPECT_EQ(apply(tv, {VMValue::integer(1)}), "error: Value is not callable");
}

TEST_F(Calls, TailCallsReuseTheFrame) {
  // (defn count [n acc] (if (= n 0) acc (count (- n 1) (+ acc 1)))) with a tail call, a
  // million deep: no frame limit, one frame.
  const InternKey name = key("count");
  vm.set_global(name, VMValue());
  Asm f(vm);
  f.arity(2).local(0).i(0).op(OpCode::Eq);
  // jump emits a placeholder and returns its index; bind patches it to target minus (at + 1). The
  // base case takes two words (GetLocal, Return), so the offset is 2 and n != 0 skips it.
  const size_t rec = f.jump(OpCode::JumpIfFalse);
  f.local(1).ret();
  f.bind(rec);
  // Arguments n - 1 and acc + 1 are pushed, then the callee. TailCall 2 replaces the current frame
  // instead of adding one.
  f.local(0).i(1).op(OpCode::Sub).local(1).i(1).op(OpCode::Add).global("count").op(OpCode::TailCall, 2).ret();
  const uint32_t fp = f.add();
  Asm top(vm);
  // A million iterations would exceed the 200000-call frame limit seen in
  // RunawayRecursionIsACatchableError if each call kept its frame.
  top.closure(fp).def("count").i(1000000).i(0).global("count").call(2).ret();
  EXPECT_EQ(run_text(vm, top), "1000000");

  // A match compiled as a tail call of a pattern closure keeps the names its clause binds.
  Pat seq;
  seq.kind = Pat::Kind::Sequential;
  seq.required = {Pat::bind(0), Pat::bind(1)};
  Asm sum(vm);
  sum.locals(2).local(0).local(1).op(OpCode::Add).ret();
  const VMValue matcher = closure({clause(sum.add(), 1, {seq})});
  Asm caller(vm);
  // The caller tail-calls the pattern closure with its own argument. The clause's bindings land in
  // the reused frame, and [1 2] sums to 3.
  caller.arity(1).local(0).konst(matcher).op(OpCode::TailCall, 1).ret();
  const uint32_t cp = caller.add();
  Asm top2(vm);
  top2.konst(vec({VMValue::integer(1), VMValue::integer(2)})).closure(cp).call(1).ret();
  EXPECT_EQ(run_text(vm, top2), "3");
  // A literal clause binding nothing (zero locals).
  Asm zero(vm);
  zero.keyword("zero").ret();
  // The wildcard binds nothing and the body has zero locals, so the reused frame needs no slots.
  const VMValue lit = closure({clause(zero.add(), 1, {Pat::wildcard()})});
  Asm caller2(vm);
  caller2.arity(1).local(0).konst(lit).op(OpCode::TailCall, 1).ret();
  const uint32_t c2 = caller2.add();
  Asm top3(vm);
  top3.i(9).closure(c2).call(1).ret();
  EXPECT_EQ(run_text(vm, top3), ":zero");
  // A native in tail position.
  Asm nat(vm);
  // Judging by this and the later apply with 2 and 3, __throw-arity builds its error from its
  // arguments: expected from the first, and got from the second (0 when absent).
  nat.i(7).global("__throw-arity").op(OpCode::TailCall, 1).ret();
  EXPECT_EQ(run_text(vm, nat), "error: Wrong number of arguments: expected 7, got 0");
  EXPECT_TRUE(at_rest(vm));
}

// A callee entered inline (Call and TailCall of a plain clause) finds its extra locals Nil,
// whatever the stack held there before; the inline entry is chosen per argument count; deep
// recursion with many locals grows the stack under running frames.
TEST_F(Calls, InlineEntryOfClosures) {
  const VMValue g = closure({clause(body("g", 3), 1)});
  for (const OpCode op : {OpCode::Call, OpCode::TailCall}) {
    Asm a(vm);
    // The caller's locals 1 and 2 hold 10 and 20. 7, 8 and 9 are then pushed and popped, leaving
    // stale values just above the stack top. The callee's unbound locals must still read nil.
    a.locals(3).i(10).op(OpCode::SetLocal, 1).i(20).op(OpCode::SetLocal, 2);
    a.i(7).i(8).i(9).op(OpCode::Pop).op(OpCode::Pop).op(OpCode::Pop);  // values above the top
    a.i(5).konst(g).op(op, 1).ret();
    EXPECT_EQ(run_text(vm, a), "(:g 5 nil nil)") << (op == OpCode::Call ? "Call" : "TailCall");
  }

  // The two-argument clause binds argument 0 to local 1 and argument 1 to local 0, so (1 2) gives
  // (:two 2 1).
  const VMValue multi =
      closure({clause(body("one", 1), 1), clause(body("two", 2), 2, {Pat::bind(1), Pat::bind(0)})});
  struct Case {
    std::vector<int64_t> args;
    const char* expected;
  };
  const Case cases[] = {
      {{1}, "(:one 1)"}, {{1, 2}, "(:two 2 1)"}, {{3}, "(:one 3)"}, {{3, 4}, "(:two 4 3)"}};
  for (const Case& c : cases) {
    Asm a(vm);
    for (const int64_t x : c.args) a.i(x);
    a.konst(multi).call(static_cast<uint8_t>(c.args.size())).ret();
    EXPECT_EQ(run_text(vm, a), c.expected);
  }

  // (defn down [n] (if (= n 0) 0 (+ 1 (down (- n 1))))) with 200 locals, 3000 deep.
  vm.set_global(key("down"), VMValue());
  Asm d(vm);
  // 200 locals at 3000 nested, non-tail calls means about 600000 slots. The stack must grow while
  // frames are live; the Add after each call keeps every frame open.
  d.arity(1).locals(200).local(0).i(0).op(OpCode::Eq);
  const size_t rec = d.jump(OpCode::JumpIfFalse);
  d.i(0).ret();
  d.bind(rec);
  d.i(1).local(0).i(1).op(OpCode::Sub).global("down").call(1).op(OpCode::Add).ret();
  const uint32_t dp = d.add();
  Asm top(vm);
  top.closure(dp).def("down").i(3000).global("down").call(1).ret();
  EXPECT_EQ(run_text(vm, top), "3000");
  EXPECT_TRUE(at_rest(vm));
}

TEST_F(Calls, ApplyOfEveryKind) {
  const VMValue three_hundred = VMValue::integer(300);
  std::vector<VMValue> many(300, three_hundred);
  EXPECT_EQ(apply(kw("a"), many), "error: Wrong number of arguments: expected 1, got 44");
  EXPECT_EQ(apply(set({str("a")}), {str("a")}), "\"a\"");
  EXPECT_EQ(apply(set({str("a")}), {}), "error: Wrong number of arguments: expected 1, got 0");
  // Unlike Call, apply rejects maps and vectors as callees, yet a set and a keyword are still
  // applied.
  EXPECT_EQ(apply(map({{kw("a"), VMValue::integer(1)}}), {kw("a")}), "error: Value is not callable");
  EXPECT_EQ(apply(vec({VMValue::integer(1)}), {VMValue::integer(0)}), "error: Value is not callable");
  EXPECT_EQ(apply(VMValue(), {}), "error: Value is not callable");
  EXPECT_EQ(apply(vm.get_global(key("__throw-arity")).value(), {VMValue::integer(2), VMValue::integer(3)}),
            "error: Wrong number of arguments: expected 2, got 3");
  const uint32_t b = body("b", 2);
  EXPECT_EQ(apply(closure({clause(b, 2)}), {VMValue::integer(1), VMValue::integer(2)}), "(:b 1 2)");
  EXPECT_TRUE(at_rest(vm));
  // A depth of 0 shows apply left collection uninhibited after every call, failing ones included.
  EXPECT_EQ(vm.heap().gc_inhibit_depth(), 0u);
}

TEST_F(Calls, RunawayRecursionIsACatchableError) {
  // (defn f [] (+ 1 (f))): the frame limit, not a crash; the machine is clean afterwards.
  vm.set_global(key("f"), VMValue());
  Asm f(vm);
  // The Add after the call keeps every frame open, so recursion stops at the frame limit with a
  // catchable error.
  f.i(1).global("f").call(0).op(OpCode::Add).ret();
  const uint32_t fp = f.add();
  Asm top(vm);
  top.closure(fp).def("f").global("f").call(0).ret();
  EXPECT_EQ(run_text(vm, top), "error: Value error: stack overflow: more than 200000 nested calls");
  EXPECT_TRUE(at_rest(vm));

  // Re-entry through a native that applies its argument: the nesting limit.
  const uint32_t idx = vm.register_dynamic_native("call-it", [](VM& m, std::span<const VMValue> args) {
    // subspan(0, 1) is args[0] itself, so the native applies its argument to itself. Each round
    // re-enters the interpreter through a native, which the C++-stack nesting limit stops.
    return m.apply(args[0], args.subspan(0, 1));
  });
  Asm g(vm);
  g.arity(1).local(0).opx(OpCode::CallNative, static_cast<uint16_t>(idx), 1).ret();
  const uint32_t gp = g.add();
  Asm top2(vm);
  // The closure is stored in local 0, then called with itself as its argument.
  top2.locals(1).closure(gp).op(OpCode::SetLocal, 0).local(0).local(0).call(1).ret();
  EXPECT_EQ(run_text(vm, top2),
            "error: Value error: stack overflow: too many nested calls through natives and guards "
            "for the C++ stack");
  EXPECT_TRUE(at_rest(vm));
  // After the error unwinds through the native calls, collection is no longer inhibited.
  EXPECT_EQ(vm.heap().gc_inhibit_depth(), 0u);
}

}  // namespace
}  // namespace tarvolk::vm
