// Higher-order natives: map, filter, reduce (with the early stop of the machine's
// `reduced_tag`), apply, sort (natural order or a comparator) and sort-by. Their lists of
// elements, as large as the collections, are charged once large (memory::TemporaryVector).
// Tested by tests/cpp/natives/higher_order_test.cpp and tests/cpp/natives/callback_roots_test.cpp.
//
// User functions run through a CallbackScope (callback_scope.h): each callback may collect,
// so a native keeps across it only what the scope roots (its arguments, the results and the
// accumulator it still needs). Collections are read through persistent handles (a heap
// insertion may move the cell they came from); their elements stay alive through the rooted
// argument that holds them.
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/vm/callback_scope.h"
#include "core/vm/natives/args.h"

namespace tarvolk::vm {

using namespace natives;

namespace {

// The elements of nil or a live sequence, with the sequence's kind (nil: an empty list).
struct SeqArg {
  VMVector data;
  SeqKind kind = SeqKind::List;
};
std::optional<SeqArg> seq_arg(const VM& vm, VMValue v) {
  if (v.is_nil()) return SeqArg{};
  const SeqData* s = as_seq(vm, v);
  if (s == nullptr) return std::nullopt;
  return SeqArg{s->data, s->kind};
}

// The elements of a sort's collection: nil none, a sequence its elements, a set its members in
// iteration order; false for anything else (maps included).
bool sort_elements(const VM& vm, VMValue v, ValueList& out) {
  if (v.is_nil()) return true;
  const HeapObject* o = live_object(vm, v);
  if (o == nullptr) return false;
  if (const SeqData* s = o->as_seq()) {
    out.assign(s->data.begin(), s->data.end());
    return true;
  }
  if (const VMSet* s = o->as_set()) {
    out.assign(s->begin(), s->end());
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Stable merge sort over an arbitrary relation
// ---------------------------------------------------------------------------------------------
//
// `before(x, y)` is the only question asked. The sort never assumes the relation is a strict
// weak ordering: every loop is bounded by positions alone, so a contradictory relation (NaN,
// a comparator that lies, one that failed half-way) yields some permutation of the input and
// never reads outside the array. Stability: an element moves ahead of an earlier one only
// when it is strictly before it.
//
// Runs of kRun elements are sorted by binary insertion (few comparisons, cheap moves), then
// merged bottom-up through one scratch buffer; a merge whose halves are already in order costs
// one comparison, so sorted input takes n - 1 comparisons.

constexpr size_t kRun = 16;

template <class T, class Before>
void insertion_sort(T* a, size_t n, Before& before) {
  for (size_t i = 1; i < n; ++i) {
    // The first position p in [0, i) whose element x is before: x goes there (after every
    // element that it is not before, which keeps equal elements in order).
    size_t lo = 0, hi = i;
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      if (before(a[i], a[mid])) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    if (lo == i) continue;
    T x = std::move(a[i]);
    for (size_t j = i; j > lo; --j) a[j] = std::move(a[j - 1]);
    a[lo] = std::move(x);
  }
}

// Merges the sorted ranges [lo, mid) and [mid, hi) of `a` into `out` at lo.
template <class T, class Before>
void merge(const T* a, T* out, size_t lo, size_t mid, size_t hi, Before& before) {
  size_t i = lo, j = mid, k = lo;
  while (i < mid && j < hi) {
    // Take from the right only when its element is strictly before the left one.
    if (before(a[j], a[i])) {
      out[k++] = a[j++];
    } else {
      out[k++] = a[i++];
    }
  }
  while (i < mid) out[k++] = a[i++];
  while (j < hi) out[k++] = a[j++];
}

template <class T, class Before>
void stable_sort(memory::TemporaryVector<T>& v, Before before) {
  const size_t n = v.size();
  if (n < 2) return;
  for (size_t lo = 0; lo < n; lo += kRun) insertion_sort(v.data() + lo, std::min(kRun, n - lo), before);
  if (n <= kRun) return;
  memory::TemporaryVector<T> scratch(n);
  T* src = v.data();
  T* dst = scratch.data();
  for (size_t width = kRun; width < n; width *= 2) {
    for (size_t lo = 0; lo < n; lo += 2 * width) {
      const size_t mid = std::min(lo + width, n), hi = std::min(lo + 2 * width, n);
      if (mid >= hi || !before(src[mid], src[mid - 1])) {
        // One run, or two runs already in order: copied across unchanged.
        for (size_t k = lo; k < hi; ++k) dst[k] = src[k];
      } else {
        merge(src, dst, lo, mid, hi, before);
      }
    }
    std::swap(src, dst);
  }
  if (src != v.data()) {
    for (size_t k = 0; k < n; ++k) v[k] = src[k];
  }
}

// The default order: Ints by value, Floats (and an Int against a Float, as a Float) by IEEE
// comparison (NaN before nothing, nothing before NaN); every other pair unordered.
bool default_before(const VMValue& x, const VMValue& y) {
  if (x.is_int() && y.is_int()) return x.int_value() < y.int_value();
  const bool xn = x.is_int() || x.is_float(), yn = y.is_int() || y.is_float();
  if (!xn || !yn) return false;
  const double a = x.is_int() ? static_cast<double>(x.int_value()) : x.float_value();
  const double b = y.is_int() ? static_cast<double>(y.int_value()) : y.float_value();
  return a < b;
}

// The comparator protocol: an Int answer below zero or true means before; false asks the
// swapped question and takes an Int answer above zero as before. The first error of a first
// call is kept and stops all later calls (every later comparison: not before); an error of
// the swapped call is dropped.
class ComparatorBefore {
 public:
  ComparatorBefore(CallbackScope& scope, VMValue cmp, std::optional<VMError>& error)
      : scope_(scope), cmp_(cmp), error_(error) {}

  bool operator()(const VMValue& x, const VMValue& y) {
    if (error_) return false;
    const VMValue xy[2] = {x, y};
    Result<VMValue, VMError> r1 = scope_.call(cmp_, xy);
    if (r1.is_err()) {
      error_ = std::move(r1).error();
      return false;
    }
    const VMValue a = r1.value();
    if (a.is_int()) return a.int_value() < 0;
    if (a.is_bool() && a.bool_value()) return true;
    if (a.is_bool()) {
      const VMValue yx[2] = {y, x};
      Result<VMValue, VMError> r2 = scope_.call(cmp_, yx);
      return r2.is_ok() && r2.value().is_int() && r2.value().int_value() > 0;
    }
    return false;
  }

 private:
  CallbackScope& scope_;
  VMValue cmp_;
  std::optional<VMError>& error_;
};

// A comparison that is first a unit of work for the machine's poll. Once the poll or `before`
// failed (the first error is kept), every comparison answers "not before": the sort then ends
// after its bounded number of steps.
template <class Before>
class PolledBefore {
 public:
  PolledBefore(VM& vm, Before before, std::optional<VMError>& error)
      : vm_(vm), before_(std::move(before)), error_(error) {}

  template <class T>
  bool operator()(const T& x, const T& y) {
    if (error_) return false;
    if (auto polled = vm_.poll(); !polled) {
      error_ = std::move(polled).error();
      return false;
    }
    return before_(x, y);
  }

 private:
  VM& vm_;
  Before before_;
  std::optional<VMError>& error_;
};

VMValue new_list(VM& vm, const ValueList& items) {
  return new_seq(vm, VMVector::from_range(items.begin(), items.end()), SeqKind::List);
}

}  // namespace

// =============================================================================================
// apply
// =============================================================================================

// (apply f a ... coll): f called with the middle arguments and the spread of coll (nil or a
// sequence).
NativeResult native_apply(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const VMValue last = args.back();
  ValueList call_args(args.begin() + 1, args.end() - 1);
  if (!last.is_nil()) {
    const SeqData* s = as_seq(vm, last);
    if (s == nullptr) return Err(VMError::type_error("apply requires a sequence as last argument"));
    call_args.insert(call_args.end(), s->data.begin(), s->data.end());
  }
  CallbackScope scope(vm, args);
  return scope.call(args[0], call_args);
}

// =============================================================================================
// map and filter
// =============================================================================================

namespace {

// (name f coll): a new sequence of coll's kind; f is called on each element in order and
// `take(out, x, result)` adds what the element gives.
// `take` keeps in the scope whatever it adds that the collection does not hold.
template <class Take>
NativeResult map_elements(VM& vm, Args args, const char* message, Take take) {
  TVK_TRY(exactly(args, 2));
  std::optional<SeqArg> coll = seq_arg(vm, args[1]);
  if (!coll) return Err(VMError::type_error(message));
  const VMValue f = args[0];
  CallbackScope scope(vm, args);
  VMVector::Builder out;
  for (const VMValue& x : coll->data) {
    TVK_TRY(vm.poll());
    VMValue one[1] = {x};
    take(scope, out, x, TVK_TRY(scope.call(f, one)));
  }
  return Ok(new_seq(vm, std::move(out).build(), coll->kind));
}

}  // namespace

// (map f coll): a new sequence of coll's kind holding f's result for each element.
NativeResult native_hof_map(VM& vm, Args args) {
  return map_elements(vm, args, "map requires a sequence",
                      [](CallbackScope& scope, VMVector::Builder& out, VMValue, VMValue r) {
                        scope.keep(r);
                        out.push_back(r);
                      });
}

// (filter pred coll): a new sequence of coll's kind holding the elements whose pred result is
// truthy.
NativeResult native_filter(VM& vm, Args args) {
  return map_elements(vm, args, "filter requires a sequence",
                      [](CallbackScope&, VMVector::Builder& out, VMValue x, VMValue r) {
                        if (r.is_truthy()) out.push_back(x);  // held by the collection
                      });
}

// =============================================================================================
// reduce
// =============================================================================================

namespace {

// The items of reduce's collection, read one at a time: nil none; a sequence its elements; a
// set its members; a map one new [key value] vector per entry (iteration order for both),
// made as the walk reaches it. The collection is read through a persistent handle; it stays
// alive as the native's argument.
class ReduceItems {
 public:
  // Empty for nil; not ok() for a value that is not a collection.
  ReduceItems(const VM& vm, VMValue v) {
    if (v.is_nil()) return;
    const HeapObject* o = live_object(vm, v);
    if (o == nullptr) {
      ok_ = false;
    } else if (const SeqData* seq = o->as_seq()) {
      kind_ = Kind::Seq;
      seq_ = seq->data;
      seq_at_ = seq_.begin();  // into seq_, which stays where it is (the class does not move)
      size_ = seq_.size();
    } else if (const VMSet* set = o->as_set()) {
      kind_ = Kind::Set;
      set_ = *set;
      set_at_ = set_.begin();
      size_ = set->size();
    } else if (const VMMap* m = o->as_map()) {
      kind_ = Kind::Map;
      map_ = *m;
      map_at_ = map_.begin();
      size_ = m->size();
    } else {
      ok_ = false;
    }
  }
  ReduceItems(const ReduceItems&) = delete;
  ReduceItems& operator=(const ReduceItems&) = delete;

  bool ok() const { return ok_; }
  bool empty() const { return size_ == 0; }
  bool done() const { return taken_ == size_; }
  // The next item; a map entry is a new vector (allocates, never collects: natives run
  // inhibited).
  VMValue next(VM& vm) {
    ++taken_;
    switch (kind_) {
      case Kind::Seq:
        return *seq_at_++;
      case Kind::Set:
        return *set_at_++;
      case Kind::Map: {
        const auto& [k, x] = *map_at_;
        ++map_at_;
        return new_seq(vm, VMVector{k, x}, SeqKind::Vector);
      }
    }
    return VMValue::nil();
  }

 private:
  enum class Kind : uint8_t { Seq, Set, Map };
  Kind kind_ = Kind::Seq;
  bool ok_ = true;
  VMVector seq_;
  VMVector::const_iterator seq_at_;  // into seq_
  VMSet set_;
  VMSet::const_iterator set_at_;  // into set_'s nodes
  VMMap map_;
  VMMap::const_iterator map_at_;
  size_t size_ = 0, taken_ = 0;
};

}  // namespace

// (reduce f coll) or (reduce f init coll). Without init an empty collection gives (f) and a
// single item is the result as it is. A value of f that is a Reduced instance (the tag the
// runtime stores in the machine) ends the walk with its field as the result.
NativeResult native_reduce(VM& vm, Args args) {
  if (args.size() != 2 && args.size() != 3) return Err(VMError::arity_mismatch(2, args.size()));
  const VMValue f = args[0];
  ReduceItems items(vm, args.back());
  if (!items.ok()) return Err(VMError::type_error("reduce requires a sequence"));
  CallbackScope scope(vm, args);
  if (args.size() == 2 && items.empty()) return scope.call(f, {});
  const size_t acc = scope.slot(args.size() == 3 ? args[1] : items.next(vm));
  const std::optional<uint32_t> reduced_tag = vm.reduced_tag();
  while (!items.done()) {
    TVK_TRY(vm.poll());
    const VMValue pair[2] = {scope.get(acc), items.next(vm)};
    scope.set(acc, TVK_TRY(scope.call(f, pair)));
    if (!reduced_tag) continue;
    const VariantInstance* inst = as_variant(vm, scope.get(acc));
    if (inst != nullptr && inst->tag == *reduced_tag) {
      // A Reduced instance without fields (not one the standard library makes) stops with nil.
      return Ok(inst->fields.empty() ? VMValue::nil() : inst->fields[0]);
    }
  }
  return Ok(scope.get(acc));
}

// =============================================================================================
// sort and sort-by
// =============================================================================================

// (sort coll) or (sort cmp coll): a new list of the elements in a stable order, by the default
// order or the comparator protocol. A comparator's first error is returned once the sort is
// done.
NativeResult native_sort(VM& vm, Args args) {
  if (args.size() != 1 && args.size() != 2) return Err(VMError::arity_mismatch(1, args.size()));
  ValueList items;
  if (!sort_elements(vm, args.back(), items)) {
    return Err(VMError::type_error("sort requires a collection"));
  }
  std::optional<VMError> error;
  if (args.size() == 1) {
    stable_sort(items, PolledBefore(vm, default_before, error));
  } else {
    CallbackScope scope(vm, args);  // the elements stay alive through the collection
    stable_sort(items, PolledBefore(vm, ComparatorBefore(scope, args[0], error), error));
  }
  if (error) return Err(std::move(*error));
  return Ok(new_list(vm, items));
}

// (sort-by keyfn coll): a new list of the elements in the stable default order of their keys;
// keyfn is called once per element, in order, before any comparison.
NativeResult native_sort_by(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  ValueList items;
  if (!sort_elements(vm, args[1], items)) {
    return Err(VMError::type_error("sort-by requires a collection"));
  }
  struct Keyed {
    VMValue key;
    VMValue item;
  };
  memory::TemporaryVector<Keyed> keyed;
  keyed.reserve(items.size());
  {
    CallbackScope scope(vm, args);  // the elements stay alive through the collection
    for (const VMValue& x : items) {
      TVK_TRY(vm.poll());
      const VMValue one[1] = {x};
      const VMValue key = TVK_TRY(scope.call(args[0], one));
      scope.keep(key);
      keyed.push_back(Keyed{key, x});
    }
  }  // nothing below calls back or collects: the keys need no root
  std::optional<VMError> error;
  stable_sort(keyed, PolledBefore(vm, [](const Keyed& a, const Keyed& b) {
    return default_before(a.key, b.key);
  }, error));
  if (error) return Err(std::move(*error));
  for (size_t i = 0; i < keyed.size(); ++i) items[i] = keyed[i].item;
  return Ok(new_list(vm, items));
}

}  // namespace tarvolk::vm
