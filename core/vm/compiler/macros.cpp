// Macros: defmacro (the body compiled and installed in the machine at once, with its nested
// prototypes and heap constants moved in), expansion through VM::apply, macroexpand and
// macroexpand-1, and the two conversions between source values and machine values.
// Tested by tests/cpp/compiler/macros_test.cpp.
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler/compiler.h"
#include "core/vm/source_scalar.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

using OptSpan = std::optional<span::Span>;

// Nesting bound of both conversions (a macro may build arbitrarily deep data at run time).
constexpr uint32_t kMaxConversionDepth = 1000;
// Size bound of a macro result: a machine value may hold one collection in many places, and
// its source form repeats it at each (60 levels of [x x] would be 2^60 nodes).
constexpr uint64_t kMaxConvertedNodes = uint64_t{1} << 20;
// Steps of one macroexpand loop; a macro that expands into a call of itself stops here.
constexpr uint32_t kMaxExpansionSteps = 1000;

CompileError syntax(std::string message, const OptSpan& span) {
  return CompileError::invalid_syntax(std::move(message)).with_span(span);
}

CompileError invalid_result(std::string text) {
  return CompileError(CompileErrorKind::InvalidMacroResult, std::move(text));
}

InternKey intern_name(Interner& interner, const Symbol& s) {
  return s.has_ns() ? interner.intern(s.to_string()) : interner.intern(s.name());
}
InternKey intern_name(Interner& interner, const Keyword& k) {
  return k.has_ns() ? interner.intern(k.to_string()) : interner.intern(k.name());
}

// Recursive with a depth bound; allocates in the machine heap without collecting (the caller
// inhibits collection while the arguments are converted).
CompileResult<VMValue> to_vm(Interner& interner, VM& vm, const Value& wrapped, uint32_t depth) {
  if (depth > kMaxConversionDepth) return Err(Compiler::nested_too_deeply(wrapped));
  const Value& v = wrapped.strip_meta();
  Heap& heap = vm.heap();
  if (std::optional<VMValue> s = scalar_to_vm(v)) return Ok(*s);
  switch (v.kind()) {
    case ValueKind::String:
      return Ok(vm.alloc_string_constant(v.as_string()));
    case ValueKind::Symbol:
      return Ok(VMValue::symbol(intern_name(interner, v.as_symbol())));
    case ValueKind::Keyword:
      return Ok(VMValue::keyword(intern_name(interner, v.as_keyword())));
    case ValueKind::List:
    case ValueKind::Vector: {
      VMVector::Builder items;
      auto add = [&](const Value& e) -> CompileStatus {
        items.push_back(TVK_TRY(to_vm(interner, vm, e, depth + 1)));
        return Ok();
      };
      if (v.is_List()) {
        for (const Value& e : v.as_list()) TVK_TRY(add(e));
      } else {
        for (const Value& e : v.as_vector()) TVK_TRY(add(e));
      }
      SeqData seq{std::move(items).build(), v.is_List() ? SeqKind::List : SeqKind::Vector};
      return Ok(VMValue::heap_ref(heap.alloc_no_gc(HeapObject(std::move(seq)))));
    }
    case ValueKind::Map: {
      VMMap m;
      for (const auto& [k, val] : v.as_map()) {
        VMValue ck = TVK_TRY(to_vm(interner, vm, k, depth + 1));
        VMValue cv = TVK_TRY(to_vm(interner, vm, val, depth + 1));
        m = std::move(m).insert(ck, cv);
      }
      return Ok(VMValue::heap_ref(heap.alloc_no_gc(HeapObject(std::move(m)))));
    }
    case ValueKind::Set: {
      VMSet s;
      for (const Value& e : v.as_set()) {
        s = std::move(s).insert(TVK_TRY(to_vm(interner, vm, e, depth + 1)));
      }
      return Ok(VMValue::heap_ref(heap.alloc_no_gc(HeapObject(std::move(s)))));
    }
    case ValueKind::Regex:
      return Ok(VMValue::heap_ref(heap.alloc_no_gc(HeapObject(Regex(v.as_regex())))));
    default:  // native function, optic, effect, atom
      return Err(CompileError(CompileErrorKind::UnsupportedExpression, "cannot quote this value")
                     .with_span(wrapped.meta_span()));
  }
}

// A symbol or keyword text: "/" alone is a name; otherwise split at the first "/".
std::pair<std::optional<std::string_view>, std::string_view> split_name(std::string_view text) {
  if (text == "/") return {std::nullopt, text};
  size_t at = text.find('/');
  if (at == std::string_view::npos) return {std::nullopt, text};
  return {text.substr(0, at), text.substr(at + 1)};
}

CompileResult<Value> from_vm(const Heap& heap, const Interner& interner, VMValue value,
                             uint32_t depth, uint64_t& nodes) {
  if (depth > kMaxConversionDepth) return Err(invalid_result("value nested too deeply"));
  if (++nodes > kMaxConvertedNodes) return Err(invalid_result("value too large"));
  switch (value.tag()) {
    case ValueTag::Nil:
      return Ok(Value());
    case ValueTag::Bool:
      return Ok(Value::boolean(value.bool_value()));
    case ValueTag::Int:
      return Ok(Value::integer(value.int_value()));
    case ValueTag::Float:
      return Ok(Value::floating(value.float_value()));
    case ValueTag::Ratio:
      return Ok(Value::ratio(value.numer(), value.denom()));
    case ValueTag::Symbol: {
      auto [ns, name] = split_name(interner.resolve(value.intern_key()));
      return Ok(Value::symbol(Symbol(ns, name)));
    }
    case ValueTag::Keyword: {
      auto [ns, name] = split_name(interner.resolve(value.intern_key()));
      return Ok(Value::keyword(Keyword(ns, name)));
    }
    case ValueTag::NativeFn:
      return Err(invalid_result("cannot convert native function to AST"));
    case ValueTag::HeapRef:
      break;
    default:
      return Err(invalid_result("invalid heap reference"));
  }
  const HeapObject* o = heap.get(value.heap_key());
  if (o == nullptr) return Err(invalid_result("invalid heap reference"));
  switch (o->kind()) {
    case HeapKind::String:
      return Ok(Value::string(o->as_string()->view()));
    case HeapKind::Seq: {
      const SeqData& seq = *o->as_seq();
      std::vector<Value> items;
      items.reserve(seq.data.size());
      for (const VMValue& e : seq.data) {
        items.push_back(TVK_TRY(from_vm(heap, interner, e, depth + 1, nodes)));
      }
      if (seq.kind == SeqKind::List) return Ok(Value::list_from_iter(std::move(items)));
      ValueVector vec;
      for (Value& e : items) vec = std::move(vec).push_back(std::move(e));
      return Ok(Value::vector(std::move(vec)));
    }
    case HeapKind::Map: {
      ValueMap m;
      for (const auto& [k, v] : *o->as_map()) {
        Value sk = TVK_TRY(from_vm(heap, interner, k, depth + 1, nodes));
        Value sv = TVK_TRY(from_vm(heap, interner, v, depth + 1, nodes));
        m = std::move(m).insert(std::move(sk), std::move(sv));
      }
      return Ok(Value::map(std::move(m)));
    }
    case HeapKind::Set: {
      ValueSet s;
      for (const VMValue& e : *o->as_set()) {
        s = std::move(s).insert(TVK_TRY(from_vm(heap, interner, e, depth + 1, nodes)));
      }
      return Ok(Value::set(std::move(s)));
    }
    case HeapKind::KeyBox:
      return from_vm(heap, interner, o->as_key_box()->value, depth + 1, nodes);
    case HeapKind::Regex:
      return Ok(Value::regex(Regex(*o->as_regex())));
    case HeapKind::Closure:
      return Err(invalid_result("cannot convert closure to AST"));
    case HeapKind::ClosureTemplate:
      return Err(invalid_result("cannot convert closure template to AST"));
    case HeapKind::Continuation:
      return Err(invalid_result("cannot convert continuation to AST"));
    case HeapKind::Atom:
      return Err(invalid_result("cannot convert atom to AST"));
    case HeapKind::Optic:
      return Err(invalid_result("cannot convert optic to AST"));
    case HeapKind::Effect:
      return Err(invalid_result("cannot convert effect to AST"));
    case HeapKind::Variant:
      return Err(invalid_result("cannot convert variant to AST"));
  }
  return Err(invalid_result("invalid heap reference"));
}

}  // namespace

CompileResult<Value> Compiler::vmvalue_to_value(VMValue value) {
  uint64_t nodes = 0;
  return from_vm(vm_->heap(), *interner_, value, 0, nodes);
}

// (defmacro name "doc"? [params] body...):  Const nil
// The body becomes a prototype of the machine at once; the functions written in it and its
// heap constants are moved into the machine with it (relocated as an import relocates a unit),
// so the macro can run before the unit that holds the defmacro is imported.
CompileStatus Compiler::compile_defmacro(const List& list) {
  const OptSpan head = list[0].meta_span();
  List args = list.rest();
  if (args.len() < 2) return Err(syntax("defmacro requires a name and parameter vector", head));
  const Value& name_v = args[0].strip_meta();
  if (!name_v.is_Symbol()) {
    return Err(syntax("defmacro name must be a symbol", args[0].meta_span()));
  }
  const InternKey name = intern(name_v.as_symbol().name());
  size_t params_at = 1;
  if (args[1].strip_meta().is_String()) {
    DocEntry doc;
    doc.docstring = std::string(args[1].strip_meta().as_string());
    doc.kind = DefKind::Defmacro;
    if (head) doc.span = prototype::Span::from_ast_span(*head);
    docs_[name] = std::move(doc);
    params_at = 2;
  }
  const Value* params_w = args.get(params_at);
  if (params_w == nullptr || !params_w->strip_meta().is_Vector()) {
    return Err(syntax("defmacro parameters must be a vector",
                      params_w ? params_w->meta_span() : OptSpan()));
  }
  std::vector<InternKey> fixed;
  std::optional<InternKey> rest;
  bool after_amp = false;
  for (const Value& pw : params_w->strip_meta().as_vector()) {
    const Value& p = pw.strip_meta();
    if (!p.is_Symbol() || p.as_symbol().has_ns()) {
      return Err(syntax("defmacro parameter must be a symbol", pw.meta_span()));
    }
    std::string_view pname = p.as_symbol().name();
    if (pname == "&") {
      if (after_amp) return Err(syntax("multiple & in parameters", pw.meta_span()));
      after_amp = true;
    } else if (after_amp) {
      if (rest) return Err(syntax("only one rest parameter allowed", pw.meta_span()));
      rest = intern(pname);
    } else {
      fixed.push_back(intern(pname));
    }
  }
  if (after_amp && !rest) {
    return Err(syntax("missing rest parameter after &", params_w->meta_span()));
  }
  if (fixed.size() > kMaxArgs) {
    return Err(syntax("too many arguments (max 255)", params_w->meta_span()));
  }

  // The body's heap constants go to a heap of their own, and its nested functions are the
  // prototypes appended from `first` on; both move into the machine below.
  const size_t first = prototypes_.size();
  Heap outer_heap = std::move(heap_);
  heap_ = Heap();
  struct RestoreHeap {
    Compiler& c;
    Heap& outer;
    ~RestoreHeap() { c.heap_ = std::move(outer); }
  } restore{*this, outer_heap};
  (void)restore;

  push_function(name, static_cast<uint8_t>(fixed.size()));
  current_fn().is_variadic = rest.has_value();
  begin_scope();
  for (InternKey p : fixed) TVK_TRY(declare_local(p));
  if (rest) TVK_TRY(declare_local(*rest));
  std::vector<Value> body;
  for (size_t i = params_at + 1; i < args.len(); ++i) body.push_back(args[i]);
  TVK_TRY(compile_do(std::span<const Value>(body)));
  emit(OpCode::Return);
  const size_t upvalue_count = current_fn().upvalues.size();
  Prototype macro_proto = finish_function();

  VM& vm = *vm_;
  // The body's nested functions (unit numbers `first` on) and the body itself move into the
  // machine with their heap constants.
  std::vector<Prototype> protos;
  protos.reserve(prototypes_.size() - first + 1);
  for (size_t i = first; i < prototypes_.size(); ++i) protos.push_back(std::move(prototypes_[i]));
  prototypes_.resize(first);
  protos.push_back(std::move(macro_proto));
  const std::vector<uint32_t> numbers =
      vm.install_prototypes(std::move(protos), static_cast<uint32_t>(first), std::move(heap_));
  heap_ = Heap();

  ClauseInfo clause;
  clause.proto_idx = numbers.back();
  clause.arity = static_cast<uint8_t>(fixed.size());
  clause.is_variadic = rest.has_value();
  Closure closure;
  closure.clauses = make_clause_list(std::vector<ClauseInfo>{std::move(clause)});
  closure.upvalues.assign(upvalue_count, VMValue::nil());
  // The closure holds the new code from here on, and the machine's macro table holds the
  // closure (a root) before the collection point below.
  const HeapKey key = vm.heap().alloc_no_gc(HeapObject(std::move(closure)));
  vm.macros().define(name, key);
  vm.maybe_collect();
  return emit_constant(VMValue::nil());
}

CompileResult<Value> Compiler::expand_macro(InternKey name, const List& args,
                                            const OptSpan& span) {
  VM& vm = *vm_;
  // The table roots the closure while it runs (a nested evaluation that redefined the name
  // meanwhile would leave it in the log of the evaluation's MacroTable::Edit, a root too).
  const std::optional<HeapKey> closure = vm.macros().find(name);
  if (!closure) {
    return Err(CompileError(CompileErrorKind::UndefinedMacro,
                            std::string(interner_->resolve(name)))
                   .with_span(span));
  }
  std::vector<VMValue> vm_args;
  vm_args.reserve(args.len());
  {
    // Nothing built so far is a root: no collection until the call holds the arguments.
    GcInhibitScope no_gc(vm.heap());
    for (const Value& a : args) vm_args.push_back(TVK_TRY(to_vm(*interner_, vm, a, 0)));
  }
  Result<VMValue, VMError> r = vm.apply(VMValue::heap_ref(*closure), vm_args);
  if (r.is_err()) {
    return Err(CompileError(CompileErrorKind::MacroExpansionError, r.error().display())
                   .with_span(span));
  }
  CompileResult<Value> converted = vmvalue_to_value(r.value());
  if (converted.is_err()) {
    CompileError e = std::move(converted).error();
    if (!e.span()) return Err(std::move(e).with_span(span));
    return Err(std::move(e));
  }
  Value out = std::move(converted).value();
  if (span && !out.meta_span()) return Ok(Value::meta(std::move(out), *span));
  return Ok(std::move(out));
}

CompileResult<Value> Compiler::do_macroexpand(Value form, const OptSpan& span, bool recursive) {
  for (uint32_t step = 0;; ++step) {
    const Value& f = form.strip_meta();
    if (!f.is_List() || f.as_list().is_empty()) return Ok(std::move(form));
    const Value& head = f.as_list()[0].strip_meta();
    if (!head.is_Symbol() || head.as_symbol().has_ns()) return Ok(std::move(form));
    std::optional<InternKey> key = interner_->lookup(head.as_symbol().name());
    if (!key || !vm_->macros().contains(*key)) return Ok(std::move(form));
    if (step >= kMaxExpansionSteps) {
      return Err(CompileError(CompileErrorKind::MacroExpansionError,
                              "expansion did not end after 1000 steps")
                     .with_span(span));
    }
    List rest = f.as_list().rest();
    Value next = TVK_TRY(expand_macro(*key, rest, span));
    form = std::move(next);
    if (!recursive) return Ok(std::move(form));
  }
}

// (macroexpand form) / (macroexpand-1 form):  Const k(expansion)
CompileStatus Compiler::compile_macroexpand(const List& list, const OptSpan& call_span,
                                            bool recursive) {
  if (list.len() != 2) {
    return Err(syntax("macroexpand expects exactly 1 argument", call_span));
  }
  Value form = list[1];
  const Value& a = list[1].strip_meta();
  if (a.is_List() && a.as_list().len() == 2) {
    const Value& h = a.as_list()[0].strip_meta();
    if (h.is_Symbol() && h.as_symbol().name() == "quote") form = a.as_list()[1];
  }
  Value expanded = TVK_TRY(do_macroexpand(std::move(form), call_span, recursive));
  VMValue c = TVK_TRY(value_to_constant(expanded));
  return emit_constant(c);
}

}  // namespace tarvolk::vm
