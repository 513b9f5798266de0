// Helpers of the compiler tests (see compiler_test_util.h).
#include "compiler_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "core/reader.h"
#include "core/vm/disassemble.h"
#include "tests/cpp/variant_test_util.h"

namespace tarvolk::vm::testing {

using variant_testing::variant_def;

// ---------------------------------------------------------------------------------------------
// Evaluation in the runtime's order
// ---------------------------------------------------------------------------------------------

Result<VMValue, std::string> TestEngine::eval(std::string_view src) {
  // The text is read under the source id interned from "<test>". A reader error returns its
  // display text before any form compiles, so a malformed text runs nothing.
  InternKey source = vm_.interner().intern("<test>");
  Reader reader = Reader::with_source_id(src, source);
  auto forms = reader.read_all();
  if (forms.is_err()) return Err(forms.error().display());
  // Forms run one after another on the same machine, so a later form sees globals and macros left
  // by earlier ones. The first failure stops the loop and is returned unchanged. With no forms,
  // the result stays nil.
  VMValue last = VMValue::nil();
  for (const Value& form : forms.value()) {
    auto r = eval_form(form);
    if (r.is_err()) return r;
    last = r.value();
  }
  return Ok(last);
}

Result<VMValue, std::string> TestEngine::eval_form(const Value& form) {
  // A fresh compiler is made for each form, bound to the shared machine, so each form's prototypes
  // make up their own unit for import.
  Compiler c = Compiler::with_vm(vm_);
  uint32_t top = 0;
  {
    // A form that does not compile leaves the machine's macros as they were.
    MacroTable::Edit macros(vm_.macros());
    auto idx = c.compile(form);
    if (idx.is_err()) return Err("compile error: " + idx.error().display());
    // keep() is reached only after a successful compile, inside the edit's scope; the early return
    // on error skips it.
    macros.keep();
    top = idx.value();
  }
  // finish() consumes the compiler. import_unit gives one machine-wide number for each prototype
  // of the unit, indexed by the compiler's own numbering. That is why the compiler's index top is
  // translated through numbers before running.
  CompilationUnit unit = std::move(c).finish();
  const std::vector<uint32_t> numbers = vm_.import_unit(std::move(unit));

  // ActiveRun is a const local, so it lasts through the run call until the function returns.
  const VM::ActiveRun active(vm_, numbers[top]);
  auto r = vm_.run(numbers[top], {});
  if (r.is_err()) return Err(r.error().display());
  return Ok(r.value());
}

std::string TestEngine::eval_text(std::string_view src) {
  auto r = eval(src);
  // Errors are flattened to "error: " plus eval's text, so a compile failure reads "error: compile
  // error: ...", the form the test tables expect.
  if (r.is_err()) return "error: " + r.error();
  return render(vm_, r.value());
}

void run_cases(TestEngine& engine, const std::vector<EvalCase>& cases) {
  // Every row is checked even after a mismatch, since EXPECT_EQ does not stop the test. The source
  // text is streamed into the failure message so a mismatch names its row.
  for (const EvalCase& c : cases) EXPECT_EQ(engine.eval_text(c.src), c.expected) << c.src;
}

void run_cases(const std::vector<EvalCase>& cases, void (*prepare)(VM&)) {
  TestEngine engine;
  // prepare runs on the fresh machine before the first case, as add_opt_and_pair does for tables
  // that use Some, None and P.
  if (prepare != nullptr) prepare(engine.vm());
  run_cases(engine, cases);
}

std::string span_text(const std::string& src, const CompileError& e) {
  if (!e.span()) return "";
  // The span is a half-open range of offsets into src: start 3 and end 7 give the four characters
  // at offsets 3 to 6.
  return src.substr(e.span()->start, e.span()->end - e.span()->start);
}

// The machine is local and discarded afterwards. A mismatched display or span is recorded but does
// not stop the function, which still returns the error for further checks. Only a source that
// compiled gives nullopt.
std::optional<CompileError> expect_compile_error(const ErrorCase& c, void (*prepare)(VM&)) {
  VM vm;
  if (prepare != nullptr) prepare(vm);
  auto r = compile_source(vm, c.src);
  EXPECT_TRUE(r.is_err()) << c.src;
  if (!r.is_err()) return std::nullopt;
  EXPECT_EQ(r.error().display(), c.display) << c.src;
  EXPECT_EQ(span_text(c.src, r.error()), c.at) << c.src;
  return std::move(r).error();
}

void add_opt_and_pair(VM& vm) {
  Interner& in = vm.interner();
  // Opt's variants are listed as Some then None, so index 0 is Some and index 1 is None; the
  // constructor and the singleton below use these indices.
  const TypeId opt = *vm.type_registry_mut().register_type(
      in.intern("Opt"), {variant_def(in, "Some", {"v"}), variant_def(in, "None")});
  // None has no fields, so a single instance is allocated with alloc_no_gc and stored as the
  // variant's singleton key. The global None bound at the end refers to that same object.
  vm.type_registry_mut().get_mut(opt)->variants[1].singleton_key =
      vm.heap().alloc_no_gc(VariantInstance::make(opt, 1, {}));
  // Some takes its first argument as its one field. With no argument, the field is a default
  // VMValue; extra arguments are dropped.
  vm.register_dynamic_native("Some", [opt](VM& m, std::span<const VMValue> args) -> NativeResult {
    return Ok(VMValue::heap_ref(
        m.heap().alloc(VariantInstance::make(opt, 0, {args.empty() ? VMValue() : args[0]}), {})));
  });
  const TypeId pair =
      *vm.type_registry_mut().register_type(in.intern("Pair"), {variant_def(in, "P", {"l", "r"})});
  vm.register_dynamic_native("P", [pair](VM& m, std::span<const VMValue> args) -> NativeResult {
    std::vector<VMValue> f(args.begin(), args.end());
    // resize(2) pads missing fields with default values and drops extra ones: (P 1) gives fields
    // [1, default], and (P 1 2 3) gives [1, 2].
    f.resize(2);
    return Ok(VMValue::heap_ref(m.heap().alloc(VariantInstance::make(pair, 0, f), {})));
  });
  vm.set_global(in.intern("None"),
                VMValue::heap_ref(*vm.type_registry().get(opt)->variants[1].singleton_key));
}

Value read_one(std::string_view src) {
  Reader reader(src);
  auto forms = reader.read_all();
  EXPECT_TRUE(forms.is_ok()) << src;
  // A reader error, or a count other than one form, records a failure without stopping the test,
  // and the caller then gets nil.
  if (forms.is_err() || forms.value().size() != 1) {
    ADD_FAILURE() << "expected exactly one form: " << src;
    return Value::nil();
  }
  return forms.value()[0];
}

Result<Compiled, CompileError> compile_source(VM& vm, std::string_view src) {
  Compiler c = Compiler::with_vm(vm);
  auto idx = c.compile(read_one(src));
  if (idx.is_err()) return Err(std::move(idx).error());
  // The compiler moves into Compiled together with its top index, so its prototypes can be
  // inspected; nothing is imported or run.
  return Ok(Compiled{std::move(c), idx.value()});
}

// ---------------------------------------------------------------------------------------------
// Listing
// ---------------------------------------------------------------------------------------------

std::vector<std::string> listing(const Prototype& p) {
  std::vector<std::string> out;
  out.reserve(p.code.size());
  // Each code word is decoded on its own, so entry i of the result is word i of the prototype.
  for (uint32_t w : p.code) out.push_back(disassemble_word(w));
  return out;
}

// ---------------------------------------------------------------------------------------------
// Rendering
// ---------------------------------------------------------------------------------------------

namespace {

std::string render_d(const Heap& heap, const Interner& in, VMValue v, int depth) {
  // Depth counts nesting. Past 200 levels, the value prints as "...", so very deep or
  // self-containing structures still give finite text.
  if (depth > 200) return "...";
  switch (v.tag()) {
    case ValueTag::Nil:
    case ValueTag::Bool:
    case ValueTag::Int:
    case ValueTag::Ratio:
      return debug_text(v);
    case ValueTag::Float: {
      std::string t = float_text(v.float_value());
      // A float text with no point and no n or N gets ".0" appended, so "2" becomes "2.0", while
      // "1.5" is kept as it is.
      if (t.find_first_of(".nN") == std::string::npos) t += ".0";
      return t;
    }
    case ValueTag::Symbol:
      return std::string(in.resolve(v.intern_key()));
    case ValueTag::Keyword:
      return ":" + std::string(in.resolve(v.intern_key()));
    case ValueTag::NativeFn:
      return "native(" + std::to_string(v.native_index()) + ")";
    case ValueTag::Unbound:
      return "<unbound>";
    case ValueTag::HeapRef:
      break;
  }
  const HeapObject* obj = heap.get(v.heap_key());
  // A heap key with no live object prints "<stale>" instead of being dereferenced.
  if (!obj) return "<stale>";
  switch (obj->kind()) {
    case HeapKind::String:
      return "\"" + std::string(obj->as_string()->view()) + "\"";
    case HeapKind::Seq: {
      const SeqData* s = obj->as_seq();
      std::string out = s->kind == SeqKind::List ? "(" : "[";
      bool first = true;
      for (const VMValue& e : s->data) {
        if (!first) out += " ";
        first = false;
        out += render_d(heap, in, e, depth + 1);
      }
      out += s->kind == SeqKind::List ? ")" : "]";
      return out;
    }
    case HeapKind::Map: {
      std::vector<std::string> entries;
      for (const auto& kv : *obj->as_map()) {
        entries.push_back(render_d(heap, in, kv.first, depth + 1) + " " +
                          render_d(heap, in, kv.second, depth + 1));
      }
      // Entries are sorted by their rendered text, so the output does not depend on iteration
      // order: a map holding :b 2 and :a 1 prints "{:a 1, :b 2}".
      std::sort(entries.begin(), entries.end());
      std::string out = "{";
      for (size_t i = 0; i < entries.size(); ++i) out += (i ? ", " : "") + entries[i];
      return out + "}";
    }
    case HeapKind::Set: {
      std::vector<std::string> members;
      for (const VMValue& m : *obj->as_set()) members.push_back(render_d(heap, in, m, depth + 1));
      // Members are sorted by text, the same as map entries.
      std::sort(members.begin(), members.end());
      std::string out = "#{";
      for (size_t i = 0; i < members.size(); ++i) out += (i ? " " : "") + members[i];
      return out + "}";
    }
    case HeapKind::Closure:
      return "<closure>";
    case HeapKind::ClosureTemplate:
      return "<template>";
    case HeapKind::Continuation:
      return "<continuation>";
    case HeapKind::Atom:
      return "<atom>";
    case HeapKind::Optic:
      return "<optic>";
    case HeapKind::KeyBox:
      return "<keybox>";
    case HeapKind::Regex:
      return "#\"" + std::string(obj->as_regex()->pattern()) + "\"";
    case HeapKind::Effect:
      return "<effect>";
    case HeapKind::Variant:
      return "<variant>";
  }
  // This is reached only for a kind value outside the cases above.
  return "?";
}

}  // namespace

std::string render(const Heap& heap, const Interner& interner, VMValue v) {
  // Rendering starts at depth 0, and nesting is counted from there.
  return render_d(heap, interner, v, 0);
}

std::string render(const VM& vm, VMValue v) {
  return render_d(vm.heap(), vm.interner(), v, 0);
}

}  // namespace tarvolk::vm::testing
