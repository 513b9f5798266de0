// Tests of the Engine (embed/engine.h) without Python: host results and errors, the callback
// bridges, the default console and random handlers, and the machine conversions of host
// values (embed/value_vm.cpp) including deep values and collections during conversion.
#include "embed/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "core/vm/printer.h"
#include "core/vm/standard_io.h"

namespace tarvolk::embed {
namespace {

std::string shown(const Result<Value, Error>& r) {
  return r.is_ok() ? r.value().display() : "error: " + r.error().display();
}

// ---------------------------------------------------------------------------------------------
// Conversions

Value vec(std::initializer_list<Value> items) { return Value::vector(ValueVector(items)); }

TEST(EngineConvert, RoundTripsEveryKindThroughTheMachine) {
  Engine engine = Engine::bare();
  vm::VM& machine = engine.runtime().vm();
  ValueMap m;
  m = m.insert(Value::keyword("a"), Value::integer(1));
  m = m.insert(vec({Value::integer(1)}), Value::string("vector key"));
  ValueSet s;
  s = s.insert(Value::string("member"));
  s = s.insert(Value::nil());
  const Value values[] = {
      Value::nil(),
      Value::boolean(true),
      Value::integer(-7),
      Value::floating(2.5),
      Value::ratio(4, 2),  // kept as received: no reduction
      Value::ratio(3, 1),
      Value::string("a string longer than the inline limit"),
      Value::keyword("k"),
      Value::symbol("sym"),
      Value::list(ValueVector{Value::integer(1), Value::string("x")}),
      vec({}),
      vec({Value::integer(1), vec({Value::keyword("nested")})}),
      Value::map(m),
      Value::map(ValueMap()),
      Value::set(s),
      Value::regex(Regex::compile("a+b").value()),
  };
  for (const Value& v : values) {
    const vm::VMValue in_machine = Value(v).to_vm(machine);
    EXPECT_EQ(Value::from_vm(machine, in_machine), v) << v.display();
  }
  EXPECT_TRUE(Value::from_vm(machine, Value::opaque("closure").to_vm(machine)).is(Value::Kind::Nil));
}

TEST(EngineConvert, MachineOnlyObjectsBecomeLabels) {
  Engine engine = Engine::bare();
  struct Case {
    const char* src;
    const char* display;
  };
  const Case cases[] = {
      {"first", "#<native-fn>"},
      {"console", "#<effect>"},
      {"each", "#<optic>"},
      {"'abc", "abc"},
      {"'(1 b)", "(1 b)"},
      {"#\"x*\"", "#\"x*\""},
  };
  for (const Case& c : cases) EXPECT_EQ(shown(engine.eval(c.src)), c.display) << c.src;
  vm::VM& machine = engine.runtime().vm();
  const vm::VMValue stale = vm::VMValue::heap_ref(vm::HeapKey{123456, 9});
  EXPECT_TRUE(Value::from_vm(machine, stale).is(Value::Kind::Nil));
  const auto inst = vm::VMValue::heap_ref(machine.heap().alloc_no_gc(
      vm::HeapObject(vm::VariantInstance{769, {}})));
  EXPECT_EQ(Value::from_vm(machine, inst).display(), "#<variant(tag=769)>");
}

TEST(EngineConvert, KeysThatBecomeEqualLeaveOneEntry) {
  Engine engine = Engine::bare();
  vm::VM& machine = engine.runtime().vm();
  // Two distinct string objects of equal text as keys of one machine map.
  vm::GcInhibitScope no_gc(machine.heap());
  vm::VMMap m;
  m = std::move(m).insert(machine.alloc_string("k"), vm::VMValue::integer(1));
  m = std::move(m).insert(machine.alloc_string("k"), vm::VMValue::integer(2));
  ASSERT_EQ(m.size(), 2u);
  const vm::VMValue v = vm::VMValue::heap_ref(machine.heap().alloc_no_gc(vm::HeapObject(m)));
  const Value host = Value::from_vm(machine, v);
  ASSERT_TRUE(host.is(Value::Kind::Map));
  EXPECT_EQ(host.entries().size(), 1u);
}

TEST(EngineConvert, DeepValuesConvertWithoutRecursion) {
  Engine engine = Engine::bare();
  vm::VM& machine = engine.runtime().vm();
#if defined(TARVOLK_GC_STRESS)
  const int depth = 100000;  // every allocation of the evaluation marks the whole value
#else
  const int depth = 1000000;
#endif
  Value v = Value::integer(0);
  for (int i = 0; i < depth; ++i) v = vec({v});
  const vm::VMValue in_machine = Value(v).to_vm(machine);
  engine.runtime().define("deep", in_machine);
  auto back = engine.eval("deep");
  ASSERT_TRUE(back.is_ok());
  EXPECT_EQ(back.value(), v);
}

// A value that reaches one machine object along many paths converts in time and memory
// proportional to the objects, not to the paths: each object's host value is built once and
// shared (host values are immutable).
TEST(EngineConvert, SharedObjectsConvertOnce) {
  Engine engine = Engine::bare();
  // 2^60 paths to the innermost 1.
  auto doubled = engine.eval("(reduce (fn [a _] [a a]) 1 (range 60))");
  ASSERT_TRUE(doubled.is_ok()) << doubled.error().display();
  // The first collections convert plainly (as many as the heap holds objects: the leftmost
  // path and the copies of the innermost levels); from then on each object converts once, so
  // along the rightmost path the outer levels share their halves.
  const Value* v = &doubled.value();
  for (int level = 0; level < 60; ++level) {
    ASSERT_EQ(v->kind(), Value::Kind::Vector);
    ASSERT_EQ(v->items().size(), 2u);
    EXPECT_EQ(v->items()[0], v->items()[1]) << level;
    if (level >= 1 && level < 40) {  // the top holds the plain and the remembered copy
      EXPECT_EQ(&v->items()[0].items(), &v->items()[1].items()) << level;
    }
    v = &v->items()[1];
  }
  EXPECT_EQ(*v, Value::integer(1));
  // Every descendant of a deep list, side by side: each is the tail of the one before.
  auto tails =
      engine.eval("(def d (reduce (fn [a _] (list a)) nil (range 100000))) (view-all (xpath \"/**\") d)");
  ASSERT_TRUE(tails.is_ok()) << tails.error().display();
  ASSERT_EQ(tails.value().items().size(), 100001u);
  EXPECT_EQ(tails.value().items()[1], tails.value().items()[0].items()[0]);
  EXPECT_EQ(&tails.value().items()[3].items(), &tails.value().items()[2].items()[0].items());
  EXPECT_EQ(tails.value().items()[100000], Value::nil());
}

// A collection of a few thousand parts held in several places is converted once from its first
// meeting, and a long text once wherever it is: as a value, a map's key (the machine's canonical
// copy, another object) and a set's member.
TEST(EngineConvert, LargeSharedCollectionsAndLongTextsConvertOnce) {
  Engine engine = Engine::bare();
  auto rows = engine.eval("(let [v (vec (range 5000))] [v v (list 1 v)])");
  ASSERT_TRUE(rows.is_ok()) << rows.error().display();
  const ValueVector& items = rows.value().items();
  EXPECT_EQ(&items[0].items(), &items[1].items());
  EXPECT_EQ(&items[0].items(), &items[2].items()[1].items());
  auto texts = engine.eval("(let [s (apply str (repeat 1100 \"x\"))] [s {s s} #{s}])");
  ASSERT_TRUE(texts.is_ok()) << texts.error().display();
  const ValueVector& parts = texts.value().items();
  const char* const first = parts[0].text().data();
  const auto& [key, value] = *parts[1].entries().begin();
  EXPECT_EQ(key.text().data(), first);
  EXPECT_EQ(value.text().data(), first);
  EXPECT_EQ(parts[2].members().begin()->text().data(), first);
}

// A receiver that takes eight bytes for every part and eight more a part for a collection's own
// object, within `limit`; it counts the objects it is asked about.
class EightBytesAPart final : public ReceiverSizes {
 public:
  explicit EightBytesAPart(uint64_t limit) : limit_(limit) {}
  uint64_t limit() const override { return limit_; }
  uint64_t part(const Value&) const override { return asked(8); }
  uint64_t text(const TextExtent& e) const override { return asked(8 + e.bytes); }
  uint64_t keyword(std::string_view name) const override { return asked(8 + name.size()); }
  uint64_t collection(Value::Kind, uint64_t parts, bool) const override {
    return asked(8 + 8 * parts);
  }
  std::string refusal() const override { return "too large at eight bytes a part"; }
  std::string callback_refusal() const override { return "argument too large"; }

  mutable uint64_t questions = 0;

 private:
  uint64_t asked(uint64_t bytes) const {
    ++questions;
    return bytes;
  }
  uint64_t limit_;
};

// Every version of an undo history: versions that share most of their elements in the machine,
// each of them expanded for the receiver (2000 versions: 2 million parts, 32 MB at sixteen
// bytes a part). Past the receiver's limit the value is refused, with no more of it built than
// a sixteenth of the memory budget and no more of it sized than the limit; within the limit it
// comes back whole. The budget here is small, so that the sizing starts early.
TEST(EngineConvert, AReceiverRefusesAValueWhoseObjectsWouldNotFit) {
  struct BudgetForTest {
    BudgetForTest() { memory::set_budget_for_testing(uint64_t(memory::used()) + (64 << 20)); }
    ~BudgetForTest() { memory::set_budget_for_testing(0); }
  } budget;
  Engine engine = Engine::with_default_handlers().value();
  ASSERT_TRUE(engine
                  .eval("(do (def h (loop [i 0 v [] h []] (if (< i 2000) (recur (inc i)"
                        " (conj v (+ 1000 i)) (conj h v)) h))) nil)")
                  .is_ok());
  vm::VM& machine = engine.runtime().vm();
  const vm::VMValue history = *machine.get_global(machine.interner().lookup("h").value());
  const Value whole = Value::from_vm(machine, history);

  const EightBytesAPart small(16 << 20);
  EXPECT_EQ(Value::from_vm(machine, history, small), std::nullopt);
  // The sizing stops at the limit: a version of k parts takes 8 + 16 k bytes for 1 + k
  // questions, so it has asked about half the parts of the whole (2 million) when it stops.
  EXPECT_LE(small.questions, (16 << 20) / 16 + 2 * 2000);
  const EightBytesAPart large(uint64_t{1} << 30);
  EXPECT_EQ(Value::from_vm(machine, history, large), whole);

  // Through the engine: the receiver's refusal of a result, and of a host function's argument
  // as the program's run-time error; the engine goes on.
  engine.set_receiver(&small);
  engine.define_fn("keep", [](std::span<const Value>) -> Result<Value, Error> {
    return Ok(Value::nil());
  });
  auto refused = engine.eval("h");
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().display(), "too large at eight bytes a part");
  EXPECT_EQ(refused.error().exception_class(), std::nullopt);
  EXPECT_EQ(shown(engine.eval("(with-handler [exn] (keep h) :handle (raise [e k] (:message e)))")),
            "\"Value error: handler error: argument too large\"");
  EXPECT_EQ(shown(engine.eval("[(count h) (keep 1) (+ 1 2)]")), "[2000 nil 3]");
}

TEST(EngineConvert, PartsBuiltDuringAConversionSurviveCollections) {
  Engine engine = Engine::bare();
  vm::VM& machine = engine.runtime().vm();
  // Enough garbage that every later collection point is due.
  for (int i = 0; i < 3000; ++i) (void)machine.alloc_string("garbage");
  ValueVector::Builder rows;
  for (int i = 0; i < 3000; ++i) {
    ValueMap row;
    row = row.insert(Value::string("name"), Value::string("row " + std::to_string(i)));
    row = row.insert(Value::keyword("tags"),
                     Value::set(ValueSet().insert(Value::string("t" + std::to_string(i)))));
    rows.push_back(Value::map(row));
  }
  const Value table = Value::vector(std::move(rows).build());
  const vm::VMValue in_machine = Value(table).to_vm(machine);
  engine.runtime().define("table", in_machine);
  // Collect now, from the machine's own roots, then read the value back.
  machine.heap().collect();
  EXPECT_EQ(Value::from_vm(machine, *machine.get_global(machine.interner().lookup("table").value())),
            table);
}

// ---------------------------------------------------------------------------------------------
// Evaluation, bridges and errors

TEST(Engine, EvaluatesToHostValues) {
  Engine engine = Engine::bare();
  EXPECT_EQ(shown(engine.eval("(+ 1 2)")), "3");
  EXPECT_EQ(shown(engine.eval("")), "nil");
  EXPECT_EQ(shown(engine.eval_with_source("(* 2 3)", "file.tvk")), "6");
  auto err = engine.eval_with_source("(no-such)", "file.tvk");
  ASSERT_TRUE(err.is_err());
  EXPECT_EQ(err.error().display(), "Undefined variable: no-such");
  EXPECT_EQ(err.error().exception_class(), ExceptionClass::EvalError);
  auto parse = engine.eval("(");
  EXPECT_EQ(parse.error().exception_class(), ExceptionClass::CompileError);
  EXPECT_EQ(parse.error().display(), "Reader error: Unclosed list");
  auto compile = engine.eval("(if)");
  EXPECT_EQ(compile.error().exception_class(), ExceptionClass::CompileError);
  EXPECT_EQ(compile.error().display().rfind("compile error: ", 0), 0u);
}

TEST(Engine, HostFunctionsGetAndReturnHostValues) {
  Engine engine = Engine::bare();
  engine.define_fn("pair", [](std::span<const Value> args) -> Result<Value, Error> {
    return Ok(vec({args[1], args[0]}));
  });
  EXPECT_EQ(shown(engine.eval("(pair :a \"b\")")), "[\"b\" :a]");
  engine.define_fn("fail", [](std::span<const Value>) -> Result<Value, Error> {
    return Err(Error(Error::Handler{"ValueError: boom"}));
  });
  EXPECT_EQ(shown(engine.eval("(fail)")), "error: Value error: handler error: ValueError: boom");
  ASSERT_TRUE(engine.define("limit", Value::integer(10)).is_ok());
  EXPECT_EQ(shown(engine.eval("(+ limit 1)")), "11");
}

TEST(Engine, HostHandlersResumeAndAbortAlike) {
  Engine engine = Engine::bare();
  std::string seen;
  auto r = engine.register_handler(
      "console", [&seen](std::string_view op, std::span<const Value> args) {
        seen = std::string(op) + " " + (args.empty() ? "" : args[0].display());
        return Result<HandlerResult, Error>(
            Ok(op == "print" ? HandlerResult::abort(Value::integer(2))
                             : HandlerResult::resume(Value::integer(1))));
      });
  ASSERT_TRUE(r.is_ok());
  EXPECT_EQ(shown(engine.eval("(+ 10 (console/println \"x\"))")), "11");
  EXPECT_EQ(seen, "println \"x\"");
  EXPECT_EQ(shown(engine.eval("(+ 10 (console/print 5))")), "12");
  auto missing = engine.register_handler("nope", [](std::string_view, std::span<const Value>) {
    return Result<HandlerResult, Error>(Ok(HandlerResult::resume(Value())));
  });
  ASSERT_TRUE(missing.is_err());
  EXPECT_EQ(missing.error().display(), "effect not found: nope");
  EXPECT_EQ(missing.error().exception_class(), ExceptionClass::EffectNotFoundError);
  EXPECT_EQ(engine.effect_id("console"), vm::kConsoleEffectId);
  EXPECT_EQ(engine.effect_id("nope"), std::nullopt);
}

TEST(Engine, AgentText) {
  Engine engine = Engine::bare();
  vm::AgentJournal journal(record_host_value);
  auto text = engine.eval_agent_text("(def x 1)", journal);
  ASSERT_TRUE(text.is_ok());
  EXPECT_EQ(text.value(), "1\nRecorded as x@1.");
  EXPECT_EQ(engine.eval_agent_text("", journal).value(), "nil");
  EXPECT_EQ(engine.eval_agent_text("(def x 2) 3.0 \"s\"", journal).value(),
            "2\nRecorded as x@2 (from x@1).\n3.0\n\"s\"");
  auto results = engine.eval_agent("(def y [1])", journal);
  ASSERT_TRUE(results.is_ok());
  ASSERT_EQ(results.value().size(), 1u);
  EXPECT_EQ(results.value()[0].value.display(), "[1]");
  EXPECT_EQ(results.value()[0].lineage_message, "Recorded as y@1.");
}

// Agent text is bounded like every printed text of the machine, also for a value whose
// display is exponentially longer than the value.
TEST(Engine, AgentTextTooLarge) {
  Engine engine = Engine::bare();
  vm::AgentJournal journal(record_host_value);
  const size_t old = vm::set_max_text_size(1000);
  auto fits = engine.eval_agent_text("(vec (range 100))", journal);
  auto doubled = engine.eval_agent_text("(reduce (fn [a _] [a a]) 1 (range 60))", journal);
  auto several = engine.eval_agent_text("(vec (range 200)) (vec (range 200)) (vec (range 200))",
                                        journal);
  vm::set_max_text_size(old);
  ASSERT_TRUE(fits.is_ok());
  EXPECT_EQ(fits.value().size(), 291u);
  for (const auto* r : {&doubled, &several}) {
    ASSERT_TRUE(r->is_err());
    EXPECT_EQ(r->error().display(), "Value error: text too large (over 1000 bytes)");
  }
  EXPECT_EQ(engine.eval_agent_text("(+ 1 2)", journal).value(), "3");
}

// Agent text is measured before it is built: the caller's admission sees the whole text's
// extent and may refuse it; building it asks the machine's poll, so an interrupt stops it.
TEST(Engine, AgentTextAdmittedAndInterrupted) {
  Engine engine = Engine::bare();
  vm::AgentJournal journal(record_host_value);
  const char* const doubled = "(def b (reduce (fn [a _] [a a]) 1 (range 20)))";
  TextExtent seen;
  auto text = engine.eval_agent_text(doubled, journal, [&seen](const TextExtent& e) {
    seen = e;
    return true;
  });
  ASSERT_TRUE(text.is_ok());
  EXPECT_EQ(seen.bytes, text.value().size() + 1);  // with the last line feed, dropped
  EXPECT_EQ(seen.chars, seen.bytes);
  EXPECT_EQ(seen.widest, 0x7fu);
  auto refused = engine.eval_agent_text("(+ 1 2)", journal, [](const TextExtent&) {
    return false;
  });
  ASSERT_TRUE(refused.is_err());
  EXPECT_EQ(refused.error().display(), "Value error: text too large (over 1073741824 bytes)");

  struct Hook {
    int calls = 0;
    static bool poll(void* context) { return ++static_cast<Hook*>(context)->calls > 1; }
  } hook;
  vm::VM& machine = engine.runtime().vm();
  machine.set_poll_hook(&Hook::poll, &hook);
  auto stopped = engine.eval_agent_text(doubled, journal);
  machine.set_poll_hook(nullptr, nullptr);
  ASSERT_TRUE(stopped.is_err());
  EXPECT_TRUE(machine.take_interrupt());
  EXPECT_EQ(engine.eval_agent_text("(count b)", journal).value(), "2");
}

// ---------------------------------------------------------------------------------------------
// Default handlers

// Points the shared writer (or the line reader) at a pipe for one test.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    close(fds_[0]);
    close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  std::string drain() {
    std::string out;
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    char buf[256];
    ssize_t n;
    while ((n = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(DefaultHandlers, ConsoleWritesReadableTextThroughTheSharedWriter) {
  auto made = Engine::with_default_handlers();
  ASSERT_TRUE(made.is_ok()) << made.error().display();
  Engine engine = std::move(made).value();
  Pipe out;
  const int old = vm::stdio::set_stdout_fd(out.write_end());
  EXPECT_EQ(shown(engine.eval("(console/print \"a\\\"b\")")), "nil");
  EXPECT_EQ(out.drain(), "");  // no line feed yet: the text waits
  engine.eval("(console/println [1 \"a\"]) (console/println) (console/print \"x\" \"ignored\")")
      .value();
  EXPECT_EQ(out.drain(), "a\\\"b[1 \"a\"]\n\n");
  vm::stdio::flush_stdout();
  EXPECT_EQ(out.drain(), "x");
  vm::stdio::set_stdout_fd(old);
}

TEST(DefaultHandlers, ConsoleReadsLinesUntilTheEnd) {
  Engine engine = Engine::with_default_handlers().value();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "first\r\nsecond\nbad \xff\nlast";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);  // the end of input follows the text
  const int old = vm::stdio::set_stdin_fd(fds[0]);
  EXPECT_EQ(shown(engine.eval("(console/read-line)")), "\"first\"");
  EXPECT_EQ(shown(engine.eval("(console/read-line)")), "\"second\"");
  EXPECT_EQ(shown(engine.eval("(console/read-line)")), "\"\"");  // not valid UTF-8
  EXPECT_EQ(shown(engine.eval("(console/read-line)")), "\"last\"");
  EXPECT_EQ(shown(engine.eval("(console/read-line)")), "\"\"");  // at the end
  vm::stdio::set_stdin_fd(old);
  close(fds[0]);
}

TEST(DefaultHandlers, Random) {
  Engine engine = Engine::with_default_handlers().value();
  for (int i = 0; i < 200; ++i) {
    auto r = engine.eval("(random/rand-int 5)");
    ASSERT_TRUE(r.is_ok());
    EXPECT_GE(r.value().as_int(), 0);
    EXPECT_LT(r.value().as_int(), 5);
    auto f = engine.eval("(random/rand)");
    ASSERT_TRUE(f.is_ok() && f.value().is(Value::Kind::Float));
    EXPECT_GE(f.value().as_float(), 0.0);
    EXPECT_LT(f.value().as_float(), 1.0);
  }
  EXPECT_EQ(shown(engine.eval("(random/rand-int 1)")), "0");
  EXPECT_EQ(shown(engine.eval("(random/rand-int \"5\")")),
            "error: Type error: rand-int expects an integer argument");
  EXPECT_EQ(shown(engine.eval("(random/rand-int)")),
            "error: Type error: rand-int expects an integer argument");
  for (const char* src : {"(random/rand-int 0)", "(random/rand-int -3)"}) {
    EXPECT_EQ(shown(engine.eval(src)), "error: Value error: rand-int expects a positive integer");
  }
}

}  // namespace
}  // namespace tarvolk::embed
