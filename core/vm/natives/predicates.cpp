// The classifying natives: the seventeen type predicates and `type`. They read only a value's
// variant and, for a heap reference, the kind of the live object behind it; a stale reference
// is of no kind. None allocates a heap object. Tested by tests/cpp/natives/predicates_test.cpp.
#include <string_view>

#include "core/vm/natives/args.h"

namespace tarvolk::vm {

using namespace natives;

namespace {

inline NativeResult answer(bool b) { return Ok(VMValue::boolean(b)); }

// Argument 0, or nothing when there is none (unchecked predicates then answer false).
inline const VMValue* first_arg(Args args) { return args.empty() ? nullptr : &args[0]; }

// The kind of the live object behind argument 0, when it is a live heap reference.
const HeapObject* first_object(const VM& vm, Args args) {
  return args.empty() ? nullptr : live_object(vm, args[0]);
}

bool is_seq_of(const VM& vm, Args args, SeqKind kind) {
  const HeapObject* o = first_object(vm, args);
  const SeqData* s = o ? o->as_seq() : nullptr;
  return s != nullptr && s->kind == kind;
}

bool is_kind(const VM& vm, Args args, HeapKind kind) {
  const HeapObject* o = first_object(vm, args);
  return o != nullptr && o->kind() == kind;
}

// The keyword name of a live heap object's kind (a variant instance answers its registered
// type's name, looked up separately).
std::string_view heap_kind_name(const HeapObject& o) {
  switch (o.kind()) {
    case HeapKind::String:
      return "string";
    case HeapKind::Seq:
      return o.as_seq()->kind == SeqKind::List ? "list" : "vector";
    case HeapKind::Set:
      return "set";
    case HeapKind::Map:
      return "map";
    case HeapKind::Closure:
      return "fn";
    case HeapKind::ClosureTemplate:
      return "closure-template";
    case HeapKind::Continuation:
      return "continuation";
    case HeapKind::Atom:
      return "atom";
    case HeapKind::Optic:
      return "optic";
    case HeapKind::KeyBox:
      return "keybox";
    case HeapKind::Regex:
      return "regex";
    case HeapKind::Effect:
      return "effect";
    case HeapKind::Variant:
      return "variant";
  }
  return "unknown";
}

std::string_view immediate_kind_name(const VMValue& v) {
  switch (v.tag()) {
    case ValueTag::Nil:
      return "nil";
    case ValueTag::Bool:
      return "bool";
    case ValueTag::Int:
      return "int";
    case ValueTag::Float:
      return "float";
    case ValueTag::Ratio:
      return "ratio";
    case ValueTag::Symbol:
      return "symbol";
    case ValueTag::Keyword:
      return "keyword";
    case ValueTag::NativeFn:
      return "fn";
    case ValueTag::HeapRef:
    case ValueTag::Unbound:
      break;
  }
  return "unknown";
}

}  // namespace

// ---- Unchecked predicates: argument 0, false when absent -------------------------------------

NativeResult native_nil(VM&, Args args) {
  const VMValue* v = first_arg(args);
  return answer(v != nullptr && v->is_nil());
}

NativeResult native_number(VM&, Args args) {
  const VMValue* v = first_arg(args);
  return answer(v != nullptr && (v->is_int() || v->is_float() || v->is_ratio()));
}

NativeResult native_string(VM& vm, Args args) { return answer(is_kind(vm, args, HeapKind::String)); }

NativeResult native_keyword(VM&, Args args) {
  const VMValue* v = first_arg(args);
  return answer(v != nullptr && v->is_keyword());
}

NativeResult native_symbol(VM&, Args args) {
  const VMValue* v = first_arg(args);
  return answer(v != nullptr && v->is_symbol());
}

// Native function values and live closures; templates and continuations are not functions.
NativeResult native_fn(VM& vm, Args args) {
  const VMValue* v = first_arg(args);
  if (v == nullptr) return answer(false);
  if (v->is_native_fn()) return answer(true);
  return answer(is_kind(vm, args, HeapKind::Closure));
}

// list? and seq?: a live sequence of kind List.
NativeResult native_list(VM& vm, Args args) { return answer(is_seq_of(vm, args, SeqKind::List)); }

NativeResult native_vector(VM& vm, Args args) {
  return answer(is_seq_of(vm, args, SeqKind::Vector));
}

NativeResult native_map(VM& vm, Args args) { return answer(is_kind(vm, args, HeapKind::Map)); }

NativeResult native_set(VM& vm, Args args) { return answer(is_kind(vm, args, HeapKind::Set)); }

// nil and live sequences, sets and maps; strings are not collections.
NativeResult native_coll(VM& vm, Args args) {
  const VMValue* v = first_arg(args);
  if (v == nullptr) return answer(false);
  if (v->is_nil()) return answer(true);
  const HeapObject* o = live_object(vm, *v);
  if (o == nullptr) return answer(false);
  const HeapKind k = o->kind();
  return answer(k == HeapKind::Seq || k == HeapKind::Set || k == HeapKind::Map);
}

NativeResult native_ratio_pred(VM&, Args args) {
  const VMValue* v = first_arg(args);
  return answer(v != nullptr && v->is_ratio());
}

// ---- Counted predicates -----------------------------------------------------------------------

NativeResult native_effect_pred(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  return answer(is_kind(vm, args, HeapKind::Effect));
}

NativeResult native_int_pred(VM&, Args args) {
  TVK_TRY(exactly(args, 1));
  return answer(args[0].is_int());
}

NativeResult native_float_pred(VM&, Args args) {
  TVK_TRY(exactly(args, 1));
  return answer(args[0].is_float());
}

// A live optic, and a keyword (which acts as a key optic).
NativeResult native_optic_pred(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  if (args[0].is_keyword()) return answer(true);
  return answer(is_kind(vm, args, HeapKind::Optic));
}

// ---- type --------------------------------------------------------------------------------------

// The kind of a value as a keyword; a data-type instance answers its registered type's name.
// Interns the name on first use; makes no heap object.
NativeResult native_type(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  const VMValue v = args[0];
  std::string_view name;
  if (!v.is_heap_ref()) {
    name = immediate_kind_name(v);
  } else if (const HeapObject* o = vm.heap().get(v.heap_key()); o == nullptr) {
    name = "unknown";
  } else if (const VariantInstance* inst = o->as_variant()) {
    if (const TypeDef* type = vm.type_registry().get(inst->type_id())) {
      return Ok(VMValue::keyword(type->name));
    }
    name = "variant";
  } else {
    name = heap_kind_name(*o);
  }
  return Ok(VMValue::keyword(vm.interner().intern(name)));
}

}  // namespace tarvolk::vm
