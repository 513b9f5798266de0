// Tests of prototypes and the import of compilation units: span lookup, key relocation,
// prototype numbers in MakeClosure targets and clause templates, canonical merging at import.
#include <gtest/gtest.h>

#include "core/vm/opcode.h"
#include "core/vm/vm.h"
#include "vm_test_util.h"

namespace tarvolk::vm {
namespace {

using testing::integer;
using testing::seq;

prototype::Span at(uint32_t start) { return prototype::Span{start, start + 1, 0, 0, std::nullopt}; }

TEST(PrototypeTest, SpanForIp) {
  Prototype p;
  EXPECT_FALSE(p.span_for_ip(0));
  p.spans = {{0, at(100)}, {4, at(200)}, {4, at(300)}, {9, at(400)}};
  struct Case {
    uint32_t ip, start;
  } cases[] = {{0, 100}, {3, 100}, {4, 300}, {8, 300}, {9, 400}, {12, 400}};
  for (const Case& c : cases) EXPECT_EQ(p.span_for_ip(c.ip)->start, c.start) << c.ip;
  Prototype late;
  late.spans = {{2, at(1)}};
  EXPECT_FALSE(late.span_for_ip(1));
}

TEST(PrototypeTest, SpanNarrowingSaturates) {
  span::Span s;
  s.start = 5;
  s.end = (size_t{1} << 33);
  s.line = 7;
  s.col = 3;
  prototype::Span p = prototype::Span::from_ast_span(s);
  EXPECT_EQ(p.start, 5u);
  EXPECT_EQ(p.end, UINT32_MAX);
  EXPECT_EQ(p.widen().line, 7u);
}

Prototype proto_with(std::vector<uint32_t> code, std::vector<VMValue> constants = {}) {
  Prototype p;
  p.code = std::move(code);
  p.constants = std::move(constants);
  return p;
}

// A unit's MakeClosure names its target among the prototype's children: unit numbers, which
// the import maps onto the machine numbers the unit's prototypes get.
TEST(ImportTest, EmptyUnitAndClosureTargets) {
  VM vm;
  for (int i = 0; i < 40; ++i) vm.add_prototype(Prototype{});
  CompilationUnit unit;
  unit.prototypes.push_back(proto_with({opcode::encode_x(OpCode::MakeClosure, 0, 0),
                                        opcode::encode(OpCode::Return)}));
  unit.prototypes[0].children = {1};
  unit.prototypes.push_back(Prototype{});
  const size_t live = vm.heap().live_count();
  const std::vector<uint32_t> numbers = vm.import_unit(std::move(unit));
  EXPECT_EQ(numbers, (std::vector<uint32_t>{40, 41}));
  EXPECT_EQ(vm.heap().live_count(), live);
  const Prototype& p = vm.prototype(40);
  EXPECT_EQ(opcode::arg_u16(p.code[0]), 0);  // the operand is kept
  EXPECT_EQ(p.closure_target(0), 41u);       // and names machine prototype 41
  EXPECT_EQ(p.closure_target(1), std::nullopt);
  EXPECT_EQ(vm.prototype_count(), 42u);
}

// A machine holding 70000 prototypes still names the right ones: no 16-bit wrap.
TEST(ImportTest, ClosureNumbersBeyondSixteenBits) {
  VM vm;
  for (int i = 0; i < 70000; ++i) vm.add_prototype(Prototype{});
  CompilationUnit unit;
  unit.prototypes.push_back(proto_with({opcode::encode_x(OpCode::MakeClosure, 0, 0)}));
  unit.prototypes[0].children = {1};
  unit.prototypes.push_back(Prototype{});
  vm.import_unit(std::move(unit));
  EXPECT_EQ(vm.prototype(70000).closure_target(0), 70001u);
}

// Numbers freed by a dropped unit go to the next unit, the most recently freed first, and its
// targets follow them; a number outside the unit names nothing.
TEST(ImportTest, FreedNumbersGoToTheNextUnit) {
  VM vm;
  for (int i = 0; i < 3; ++i) vm.add_prototype(Prototype{});
  const auto unit_of = [](size_t n) {
    CompilationUnit unit;
    for (size_t i = 0; i < n; ++i) unit.prototypes.push_back(Prototype{});
    unit.prototypes[0].children = {static_cast<uint32_t>(n - 1), 7};
    return unit;
  };
  const std::vector<uint32_t> first = vm.import_unit(unit_of(3));
  EXPECT_EQ(first, (std::vector<uint32_t>{3, 4, 5}));
  ASSERT_TRUE(vm.drop_unit(first));
  EXPECT_EQ(vm.live_prototype_count(), 3u);
  const std::vector<uint32_t> second = vm.import_unit(unit_of(4));
  EXPECT_EQ(second, (std::vector<uint32_t>{5, 4, 3, 6}));
  EXPECT_EQ(vm.prototype(5).children,
            (std::vector<uint32_t>{6, PrototypeTable::kNoPrototype}));
  EXPECT_EQ(vm.prototype_count(), 7u);
  // A unit that a run still holds is not dropped.
  {
    const VM::ActiveRun run(vm, second[2]);
    EXPECT_FALSE(vm.drop_unit(second));
  }
  EXPECT_EQ(vm.live_prototype_count(), 7u);
}

TEST(ImportTest, ClauseTemplatesAreRelocated) {
  VM vm;
  for (int i = 0; i < 7; ++i) vm.add_prototype(Prototype{});
  CompilationUnit unit;
  std::vector<ClauseInfo> clauses(2);
  clauses[0].proto_idx = 2;
  clauses[1].proto_idx = 3;
  clauses[1].guard_proto_idx = 4;
  ClauseList shared = std::make_shared<const std::vector<ClauseInfo>>(clauses);
  HeapKey t = unit.heap.alloc_no_gc(ClosureTemplate{shared});
  HeapKey clo = unit.heap.alloc_no_gc(Closure{shared, {}});
  unit.prototypes.push_back(proto_with({}, {VMValue::heap_ref(t), VMValue::heap_ref(clo)}));
  for (int i = 0; i < 4; ++i) unit.prototypes.push_back(Prototype{});
  vm.import_unit(std::move(unit));
  const Prototype& p = vm.prototype(7);
  const ClosureTemplate* moved = vm.heap().get(p.constants[0].heap_key())->as_closure_template();
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ((*moved->clauses)[0].proto_idx, 9u);
  EXPECT_EQ((*moved->clauses)[1].proto_idx, 10u);
  EXPECT_EQ(*(*moved->clauses)[1].guard_proto_idx, 11u);
  // The closure that shared the list keeps its numbers.
  const Closure* c = vm.heap().get(p.constants[1].heap_key())->as_closure();
  EXPECT_EQ((*c->clauses)[0].proto_idx, 2u);
  EXPECT_EQ((*shared)[0].proto_idx, 2u);
}

TEST(ImportTest, KeysInsideMovedObjectsAreRewritten) {
  VM vm;
  CompilationUnit unit;
  VMValue k = VMValue::heap_ref(unit.heap.alloc_no_gc(SharedString("k")));
  VMValue inner = seq(unit.heap, {k});
  HeapKey map = unit.heap.intern_map(VMMap().insert(k, inner));
  HeapKey atom = unit.heap.alloc_no_gc(AtomCell{inner});
  unit.prototypes.push_back(
      proto_with({}, {VMValue::heap_ref(map), VMValue::heap_ref(atom), integer(5)}));
  vm.import_unit(std::move(unit));
  const Prototype& p = vm.prototype(0);
  const VMMap& m = *vm.heap().get(p.constants[0].heap_key())->as_map();
  ASSERT_EQ(m.size(), 1u);
  const VMValue newk = m.begin()->first;
  EXPECT_EQ(testing::text_of(vm, newk), "k");
  EXPECT_FALSE(vm.heap().cell(newk.heap_key())->has_hash);  // string constants stay plain
  const SeqData* s = testing::seq_of(vm, m.begin()->second);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->data[0], newk);
  EXPECT_EQ(vm.heap().get(p.constants[1].heap_key())->as_atom()->value, m.begin()->second);
  EXPECT_EQ(p.constants[2], integer(5));
  // The imported constants live while their prototype does: while a run holds it, and no
  // longer once nothing does.
  {
    const VM::ActiveRun run(vm, 0);
    vm.heap().collect();
    EXPECT_TRUE(vm.heap().contains(newk.heap_key()));
  }
  vm.heap().collect();
  EXPECT_FALSE(vm.has_prototype(0));
  EXPECT_FALSE(vm.heap().contains(newk.heap_key()));
}

// (def m {[1 2] :a}) then a later form with '[1 2]: the imported constant merges into the
// machine's canonical vector, so (get m [1 2]) still finds the entry.
TEST(ImportTest, ImportMergesOntoExistingCanonicalObjects) {
  VM vm;
  const VMValue a = testing::kw(vm, "a");
  const HeapKey m = vm.make_map_from(std::vector<VMValue>{seq(vm, {integer(1), integer(2)}), a});
  vm.set_global(vm.interner().intern("m"), VMValue::heap_ref(m));
  const VMValue canonical = vm.heap().get(m)->as_map()->begin()->first;

  CompilationUnit unit;
  HeapKey v12 = unit.heap.intern_seq(SeqData{VMVector{integer(1), integer(2)}, SeqKind::Vector});
  HeapKey outer = unit.heap.intern_seq(SeqData{VMVector{VMValue::heap_ref(v12)}, SeqKind::List});
  HeapKey keyed = unit.heap.intern_map(VMMap().insert(VMValue::heap_ref(v12), integer(3)));
  unit.prototypes.push_back(
      proto_with({}, {VMValue::heap_ref(v12), VMValue::heap_ref(outer), VMValue::heap_ref(keyed)}));
  const VM::ActiveRun run(vm, vm.import_unit(std::move(unit))[0]);  // holds it from here
  const Prototype& p = vm.prototype(0);
  EXPECT_EQ(p.constants[0], canonical);
  // Objects holding the merged vector now hold the canonical one.
  EXPECT_EQ(testing::seq_of(vm, p.constants[1])->data[0], canonical);
  EXPECT_TRUE(vm.heap().get(p.constants[2].heap_key())->as_map()->contains(canonical));
  // A fresh [1 2] finds both maps' entries (made first: an insertion may move every object).
  const VMValue fresh = seq(vm, {integer(1), integer(2)});
  EXPECT_EQ(*vm.map_get(*vm.heap().get(m)->as_map(), fresh), a);
  EXPECT_EQ(*vm.map_get(*vm.heap().get(p.constants[2].heap_key())->as_map(), fresh), integer(3));
  // A second import of the same content merges again: still one canonical object.
  CompilationUnit again;
  HeapKey v2 = again.heap.intern_seq(SeqData{VMVector{integer(1), integer(2)}, SeqKind::Vector});
  again.prototypes.push_back(proto_with({}, {VMValue::heap_ref(v2)}));
  const VM::ActiveRun run_again(vm, vm.import_unit(std::move(again))[0]);
  EXPECT_EQ(vm.prototype(1).constants[0], canonical);
}

TEST(ImportTest, NewCanonicalObjectsEnterTheTables) {
  VM vm;
  CompilationUnit unit;
  HeapKey v = unit.heap.intern_seq(SeqData{VMVector{integer(7)}, SeqKind::Vector});
  unit.prototypes.push_back(proto_with({}, {VMValue::heap_ref(v)}));
  const VM::ActiveRun run(vm, vm.import_unit(std::move(unit))[0]);
  const VMValue imported = vm.prototype(0).constants[0];
  EXPECT_TRUE(vm.heap().cell(imported.heap_key())->has_hash);
  EXPECT_EQ(vm.canonicalize_key(seq(vm, {integer(7)})), imported);
}

}  // namespace
}  // namespace tarvolk::vm
