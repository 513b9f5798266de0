// Collection natives over sequences and strings: the accessors (first, last, rest, count,
// empty?, seq, vec, reverse, empty), nth, the constructors (list, vector, range, repeat,
// concat, cons) and the slicers (take, drop, drop-last). Maps, sets and the updating natives
// are in collections_maps.cpp. Tested by tests/cpp/natives/collections_test.cpp and
// tests/cpp/vm/natives_test.cpp.
//
// Every native here runs with collection inhibited (the calling convention), so the objects it
// makes need no rooting. A `const HeapObject*` is valid only until the next heap insertion,
// so a native that allocates copies what it reads (persistent handles are O(1) copies) first.
#include <algorithm>
#include <vector>

#include "core/vm/natives/args.h"
#include "core/vm/natives/collections.h"

namespace tarvolk::vm {

using namespace natives;

namespace {

VMValue new_list(VM& vm, VMVector data) { return new_seq(vm, std::move(data), SeqKind::List); }
VMValue new_vector(VM& vm, VMVector data) { return new_seq(vm, std::move(data), SeqKind::Vector); }

}  // namespace

void string_chars(VM& vm, SharedString text, uint64_t from, VMVector::Builder& out) {
  uint64_t i = 0;
  for_each_char(text.view(), [&](std::string_view ch) {
    if (i++ >= from) out.push_back(vm.alloc_string(ch));
  });
}

// =============================================================================================
// The accessor family: one collection argument (further arguments ignored)
// =============================================================================================

// (first coll): element 0 of a sequence; nil for nil and for an empty sequence.
NativeResult native_first(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(VMValue::nil());
  const SeqData* s = as_seq(vm, args[0]);
  if (s == nullptr) return Err(VMError::type_error("first requires a sequence"));
  return Ok(s->data.empty() ? VMValue::nil() : s->data[0]);
}

// (last coll)
NativeResult native_last(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(VMValue::nil());
  const SeqData* s = as_seq(vm, args[0]);
  if (s == nullptr) return Err(VMError::type_error("last requires a sequence"));
  return Ok(s->data.empty() ? VMValue::nil() : s->data.back());
}

// (rest coll): a new sequence of coll's kind without its first element; nil gives ().
// O(1): the new sequence shares coll's nodes from its second element on.
NativeResult native_rest(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(new_list(vm, VMVector()));
  const SeqData* s = as_seq(vm, args[0]);
  if (s == nullptr) return Err(VMError::type_error("rest requires a sequence"));
  VMVector tail = s->data.empty() ? VMVector() : s->data.drop_front(1);
  return Ok(new_seq(vm, std::move(tail), s->kind));
}

// (count coll): characters of a string, elements of a sequence, members or entries.
NativeResult native_count(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(VMValue::integer(0));
  if (const HeapObject* o = live_object(vm, args[0])) {
    uint64_t n = 0;
    switch (o->kind()) {
      case HeapKind::String: n = o->as_string()->char_count(); break;
      case HeapKind::Seq: n = o->as_seq()->data.size(); break;
      case HeapKind::Set: n = o->as_set()->size(); break;
      case HeapKind::Map: n = o->as_map()->size(); break;
      default: return Err(VMError::type_error("count requires a collection"));
    }
    return Ok(VMValue::integer(static_cast<int64_t>(n)));
  }
  return Err(VMError::type_error("count requires a collection"));
}

// (empty? coll)
NativeResult native_empty(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(VMValue::boolean(true));
  if (const HeapObject* o = live_object(vm, args[0])) {
    switch (o->kind()) {
      case HeapKind::String: return Ok(VMValue::boolean(o->as_string()->view().empty()));
      case HeapKind::Seq: return Ok(VMValue::boolean(o->as_seq()->data.empty()));
      case HeapKind::Set: return Ok(VMValue::boolean(o->as_set()->empty()));
      case HeapKind::Map: return Ok(VMValue::boolean(o->as_map()->empty()));
      default: break;
    }
  }
  return Err(VMError::type_error("empty? requires a collection"));
}

// (seq coll): nil for nil and for an empty sequence, else a new list sharing the elements.
NativeResult native_seq(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(VMValue::nil());
  const SeqData* s = as_seq(vm, args[0]);
  if (s == nullptr) return Err(VMError::type_error("seq requires a seqable"));
  if (s->data.empty()) return Ok(VMValue::nil());
  VMVector data = s->data;
  return Ok(new_list(vm, std::move(data)));
}

// (vec coll): a new vector of coll's elements; nil gives an empty vector.
NativeResult native_vec(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(new_vector(vm, VMVector()));
  const SeqData* s = as_seq(vm, args[0]);
  if (s == nullptr) return Err(VMError::type_error("vec requires a sequence"));
  VMVector data = s->data;
  return Ok(new_vector(vm, std::move(data)));
}

// (reverse coll): a new list of the elements in reverse order; nil gives ().
NativeResult native_reverse(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(new_list(vm, VMVector()));
  const SeqData* s = as_seq(vm, args[0]);
  if (s == nullptr) return Err(VMError::type_error("reverse requires a sequence"));
  const ValueList items(s->data.begin(), s->data.end());
  return Ok(new_list(vm, VMVector::from_range(items.rbegin(), items.rend())));
}

// (empty coll): a new empty collection of coll's kind (fresh hash seeds for sets and maps);
// nil for nil.
NativeResult native_empty_coll(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (args[0].is_nil()) return Ok(VMValue::nil());
  if (const HeapObject* o = live_object(vm, args[0])) {
    switch (o->kind()) {
      case HeapKind::String: return Ok(vm.alloc_string(std::string_view()));
      case HeapKind::Seq: return Ok(new_seq(vm, VMVector(), o->as_seq()->kind));
      case HeapKind::Set: return Ok(VMValue::heap_ref(vm.heap().alloc(VMSet())));
      case HeapKind::Map: return Ok(VMValue::heap_ref(vm.heap().alloc(VMMap())));
      default: break;
    }
  }
  return Err(VMError::type_error("empty requires a collection"));
}

// =============================================================================================
// nth
// =============================================================================================

// (nth coll index [default]): the element or character at index, else default. A negative
// index never counts from the end.
NativeResult native_nth(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const int64_t index = TVK_TRY(expect_int(args[1], "index must be integer"));
  const VMValue fallback = args.size() >= 3 ? args[2] : VMValue::nil();
  const VMValue coll = args[0];
  if (coll.is_nil()) return Ok(fallback);
  if (const SharedString* s = as_string(vm, coll)) {
    if (index < 0) return Ok(fallback);
    const SharedString text = *s;  // alloc_string below may move the cell
    const auto i = static_cast<uint64_t>(index);
    if (i >= text.char_count()) return Ok(fallback);
    const std::string_view view = text.view();
    const size_t at = text.char_offset(i);
    const std::string_view found =
        view.substr(at, utf8::lead_length(static_cast<unsigned char>(view[at]), view.size() - at));
    return Ok(vm.alloc_string(found));
  }
  if (const SeqData* seq = as_seq(vm, coll)) {
    if (index < 0 || static_cast<uint64_t>(index) >= seq->data.size()) return Ok(fallback);
    return Ok(seq->data[static_cast<size_t>(index)]);
  }
  return Err(VMError::type_error("nth requires a sequence"));
}

// =============================================================================================
// Constructors
// =============================================================================================

// (list x ...)
NativeResult native_list_constructor(VM& vm, Args args) {
  return Ok(new_list(vm, VMVector::from_range(args.begin(), args.end())));
}

// (vector x ...)
NativeResult native_vector_constructor(VM& vm, Args args) {
  return Ok(new_vector(vm, VMVector::from_range(args.begin(), args.end())));
}

// (range end), (range start end), (range start end step): a new list of Ints. The walk stops
// before a value that would leave the signed 64-bit range.
NativeResult native_range(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  constexpr std::string_view kMsg = "range requires integer arguments";
  int64_t start = 0, end = 0, step = 1;
  if (args.size() == 1) {
    end = TVK_TRY(expect_int(args[0], kMsg));
  } else {
    start = TVK_TRY(expect_int(args[0], kMsg));
    end = TVK_TRY(expect_int(args[1], kMsg));
    if (args.size() >= 3) step = TVK_TRY(expect_int(args[2], kMsg));
  }
  VMVector::Builder out;
  if (step > 0) {
    for (int64_t v = start; v < end;) {
      TVK_TRY(vm.poll());
      out.push_back(VMValue::integer(v));
      if (__builtin_add_overflow(v, step, &v)) break;
    }
  } else if (step < 0) {
    for (int64_t v = start; v > end;) {
      TVK_TRY(vm.poll());
      out.push_back(VMValue::integer(v));
      if (__builtin_add_overflow(v, step, &v)) break;
    }
  }
  return Ok(new_list(vm, std::move(out).build()));
}

// (repeat n x): a new list of n copies of x (the same value, not copies of a heap object).
// A negative n gives an empty list.
NativeResult native_repeat(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const int64_t n = TVK_TRY(expect_int(args[0], "repeat n must be integer"));
  VMVector::Builder out;
  for (int64_t i = 0; i < n; ++i) {
    TVK_TRY(vm.poll());
    out.push_back(args[1]);
  }
  return Ok(new_list(vm, std::move(out).build()));
}

// (concat coll ...): a new list of the elements of every argument; nil adds nothing.
NativeResult native_concat(VM& vm, Args args) {
  VMVector::Builder out;
  bool started = false;
  for (const VMValue& a : args) {
    if (a.is_nil()) continue;
    const SeqData* seq = as_seq(vm, a);
    if (seq == nullptr) return Err(VMError::type_error("concat requires sequences"));
    if (!started) {
      // The first sequence is shared; appending copies only the nodes it touches.
      out = VMVector::Builder(seq->data);
      started = true;
      continue;
    }
    for (const VMValue& e : seq->data) out.push_back(e);
  }
  return Ok(new_list(vm, std::move(out).build()));
}

// (cons x coll): a new list of x followed by coll's elements (a string's characters).
NativeResult native_cons(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const VMValue coll = args[1];
  VMVector::Builder out;
  out.push_back(args[0]);
  if (coll.is_nil()) return Ok(new_list(vm, std::move(out).build()));
  if (const SeqData* s = as_seq(vm, coll)) {
    for (const VMValue& e : s->data) out.push_back(e);
    return Ok(new_list(vm, std::move(out).build()));
  }
  if (const SharedString* s = as_string(vm, coll)) {
    string_chars(vm, *s, 0, out);
    return Ok(new_list(vm, std::move(out).build()));
  }
  return Err(VMError::type_error("cons requires a sequence"));
}

// =============================================================================================
// Slicing
// =============================================================================================

// (take n coll): the first min(n, length) elements, in a new sequence of coll's kind that
// shares coll's nodes (O(log n), however many are taken or left).
NativeResult native_take(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  int64_t n = TVK_TRY(expect_int(args[0], "take requires integer count"));
  if (n < 0) n = 0;
  if (args[1].is_nil()) return Ok(new_list(vm, VMVector()));
  const SeqData* s = as_seq(vm, args[1]);
  if (s == nullptr) return Err(VMError::type_error("take requires a sequence"));
  const size_t len = s->data.size();
  const size_t to = static_cast<uint64_t>(n) >= len ? len : static_cast<size_t>(n);
  VMVector head = s->data.slice(0, to);
  return Ok(new_seq(vm, std::move(head), s->kind));
}

// (drop n coll): the elements from position n on, in a new sequence of coll's kind; a string
// gives a list of its characters from position n on.
NativeResult native_drop(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  int64_t n = TVK_TRY(expect_int(args[0], "drop requires integer count"));
  if (n < 0) n = 0;
  const VMValue coll = args[1];
  if (coll.is_nil()) return Ok(new_list(vm, VMVector()));
  if (const SeqData* seq = as_seq(vm, coll)) {
    const size_t len = seq->data.size();
    const size_t from = static_cast<uint64_t>(n) >= len ? len : static_cast<size_t>(n);
    VMVector rest = seq->data.drop_front(from);  // O(1), sharing coll's nodes
    return Ok(new_seq(vm, std::move(rest), seq->kind));
  }
  if (const SharedString* s = as_string(vm, coll)) {
    VMVector::Builder out;
    string_chars(vm, *s, static_cast<uint64_t>(n), out);
    return Ok(new_list(vm, std::move(out).build()));
  }
  return Err(VMError::type_error("drop requires a sequence"));
}

// (drop-last coll) or (drop-last n coll): a new vector without the last n elements (n = 1
// by default), sharing coll's nodes (O(log n)); `butlast` comes here. n is compared as an
// unsigned number, so a negative n drops everything.
NativeResult native_drop_last(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  uint64_t n = 1;
  VMValue coll = args[0];
  if (args.size() >= 2) {
    n = static_cast<uint64_t>(TVK_TRY(expect_int(args[0], "drop-last n must be integer")));
    coll = args[1];
  }
  if (coll.is_nil()) return Ok(new_vector(vm, VMVector()));
  const SeqData* s = as_seq(vm, coll);
  if (s == nullptr) return Err(VMError::type_error("drop-last requires a sequence"));
  const size_t len = s->data.size();
  const size_t keep = n >= len ? 0 : len - static_cast<size_t>(n);
  VMVector head = s->data.slice(0, keep);
  return Ok(new_vector(vm, std::move(head)));
}

}  // namespace tarvolk::vm
