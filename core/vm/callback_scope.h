// CallbackScope: how a native that calls program code keeps its values alive while the
// callbacks collect. Tested by tests/cpp/natives/callback_roots_test.cpp (one row per native
// that calls back) and, for every value a native forgets, by the GC-stress build.
//
// A native runs with collection inhibited (the call boundary raises the depth by one), so the
// objects it makes and the keys it holds need no rooting while its own code runs. A native
// that calls back opens a CallbackScope and makes its calls through it (`call`): each callback
// runs with the native's inhibition held off, so everything the callback makes and drops is
// garbage for the callback's own collection points, as in any loop. Across a callback the
// native therefore keeps only what its scope roots:
// - its arguments (from the scope's start), and what is reachable from them (the elements of a
//   collection argument, read through a persistent handle);
// - Keeps::Listed: the values it keeps (`keep`) or holds in a slot it updates (`slot`, `set`),
//   such as a result it still needs after the next callback or an accumulator;
// - Keeps::Everything: besides, every object its own code makes or is handed by the
//   hash-consing, and every callback's result, until the native releases what it kept after a
//   mark (`mark`, `release`). For natives whose walks hold partial results in many places (the
//   optics); what their callbacks make and drop is still collected.
// The callback's own function and arguments are rooted by the call itself (a built-in callee's
// arguments until after the collection point at its return, VM::native_callee_returned).
// Anything else a native holds across `call` is a fault; the GC-stress build collects at the
// start of every call, so the suites find it.
//
// A callback runs with the inhibition the native's caller had: a native called where
// collection is inhibited (macro expansion, say) keeps it inhibited for its callbacks too.
// Scopes nest with the C++ calls; each gives its roots back when it ends, whichever way.
//
// A walk that takes a TypeError as "no focus here" or "left unchanged" (the optic walks under
// deep) opens a pass-over while it is in such a place (open_pass_over): the callbacks made
// meanwhile raise their TypeErrors to the walk, whatever handlers surround the native call,
// so that a program gives the same result inside an exn handler as bare. A handler that the
// callback's own code installs still gets the errors raised within it, and every other error
// reaches the handlers as usual (VM::type_error_floor_, VM::offer_error).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "core/support/assert.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

class CallbackScope {
 public:
  enum class Keeps : uint8_t { Listed, Everything };

  // Roots `args` until the scope ends (as they are: the native's argument list outlives the
  // scope). Open it at the native's own inhibition depth (no scope of its own raising it
  // further). Does not allocate.
  CallbackScope(VM& vm, std::span<const VMValue> args, Keeps keeps = Keeps::Listed)
      : vm_(vm),
        outer_(vm.callback_scope_),
        args_(args),
        base_(vm.native_roots_.size()),
        depth_(vm.heap().gc_inhibit_depth()),
        keeps_(keeps),
        was_keeping_made_(vm.heap().keeping_made()) {
    Heap& heap = vm.heap();
    if (keeps == Keeps::Everything) {
      made_base_ = heap.made_count();
      heap.set_keeping_made(true);
    } else if (was_keeping_made_) {
      heap.set_keeping_made(false);
    }
    vm.callback_scope_ = this;
  }
  ~CallbackScope() {
    TVK_ASSERT(passing_over_ == 0);  // every pass-over is closed by the walk that opened it
    Heap& heap = vm_.heap();
    if (keeps_ == Keeps::Everything) heap.drop_made(made_base_);
    heap.set_keeping_made(was_keeping_made_);
    if (vm_.native_roots_.size() != base_) vm_.drop_native_roots(base_);
    vm_.callback_scope_ = outer_;
  }
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // The scope of the native running now (the innermost), for code deep in a native's walk;
  // nullptr outside any.
  static CallbackScope* innermost(VM& vm) { return vm.callback_scope_; }
  // The innermost scope when it keeps everything and the code running now is its native's own;
  // else nullptr.
  static CallbackScope* keeping_everything(VM& vm) {
    CallbackScope* s = vm.callback_scope_;
    return s != nullptr && s->keeps_ == Keeps::Everything && s->is_current() ? s : nullptr;
  }

  // Keeps::Everything: the lengths of what the scope keeps now (what the native made, the
  // callbacks' results, the values kept), and the release of everything kept after such a mark,
  // once the native holds none of it any more (a predicate's result it has tested, say). Neither
  // allocates.
  struct Mark {
    size_t made;
    size_t roots;
  };
  Mark mark() const { return Mark{vm_.heap().made_count(), vm_.native_roots_.size()}; }
  void release(Mark m) {
    TVK_ASSERT(keeps_ == Keeps::Everything && m.made >= made_base_ && m.roots >= base_ &&
               m.made <= vm_.heap().made_count() && m.roots <= vm_.native_roots_.size());
    vm_.heap().drop_made(m.made);
    vm_.native_roots_.resize(m.roots);
  }

  // f(const VMValue&) for the arguments of `innermost` and of the scopes it nests in.
  template <class F>
  static void for_each_argument(const CallbackScope* innermost, F f) {
    for (const CallbackScope* s = innermost; s != nullptr; s = s->outer_) {
      for (const VMValue& v : s->args_) f(v);
    }
  }
  // Appends the heap keys among those arguments (VM::roots).
  static void push_argument_keys(const CallbackScope* innermost, std::vector<HeapKey>& out) {
    for_each_argument(innermost, [&out](const VMValue& v) { push_heap_key(v, out); });
  }

  // Whether the code running now is the scope's native's own (not a native without a scope
  // that one of its callbacks called).
  bool is_current() const { return vm_.heap().gc_inhibit_depth() == depth_; }

  // Roots `v` until the scope ends (an immediate needs no rooting: nothing is kept).
  void keep(VMValue v) {
    if (v.is_heap_ref()) vm_.native_roots_.push_back(v);
  }
  // A slot holding `v`, rooted until the scope ends, that the native may overwrite (`set`).
  size_t slot(VMValue v) {
    vm_.native_roots_.push_back(v);
    return vm_.native_roots_.size() - 1 - base_;
  }
  void set(size_t slot, VMValue v) { vm_.native_roots_[base_ + slot] = v; }
  VMValue get(size_t slot) const { return vm_.native_roots_[base_ + slot]; }

  // f called with `args` (through VM::apply), collection allowed as the native's caller
  // allowed it. Under Keeps::Listed the result is unrooted: keep it before the next call if it
  // is needed after. Under Keeps::Everything it is kept, unless `keep_result` is false (a result
  // that the native uses at once and drops, such as a predicate's that it tests).
  [[gnu::always_inline]] Result<VMValue, VMError> call(VMValue f, std::span<const VMValue> args,
                                                       bool keep_result = true) {
    if (keeps_ == Keeps::Listed) return call_unkept(f, args);
    if (passing_over_ != 0) return call_passing_over(f, args, keep_result);
    return call_kept(f, args, keep_result);
  }

  // Keeps::Everything: the native's walk is in a place that takes a TypeError as its own (no
  // focus, or a node left unchanged), until the matching close. Nests. Neither allocates.
  void open_pass_over() {
    TVK_ASSERT(keeps_ == Keeps::Everything);
    ++passing_over_;
  }
  void close_pass_over() {
    TVK_ASSERT(passing_over_ > 0);
    --passing_over_;
  }

 private:
  // call() under Keeps::Everything.
  [[gnu::always_inline]] Result<VMValue, VMError> call_kept(VMValue f,
                                                            std::span<const VMValue> args,
                                                            bool keep_result) {
    // What the callback makes is its own business: not kept (should it throw, the scope's end
    // sets the heap's keeping back as it found it).
    Heap& heap = vm_.heap();
    heap.set_keeping_made(false);
    Result<VMValue, VMError> r = call_unkept(f, args);
    heap.set_keeping_made(true);
    if (r && keep_result) keep(*r);
    return r;
  }

  // call_kept where the walk takes TypeErrors for its own: the handlers installed before the
  // callback (outside the native call) are not offered them (VM::type_error_floor_, set to the
  // frame count now, where the callback's frames begin; put back however the call ends).
  [[gnu::noinline]] Result<VMValue, VMError> call_passing_over(VMValue f,
                                                              std::span<const VMValue> args,
                                                              bool keep_result) {
    struct Floor {
      VM& vm;
      const uint32_t outer;
      ~Floor() { vm.type_error_floor_ = outer; }
    } floor{vm_, vm_.type_error_floor_};
    vm_.type_error_floor_ = static_cast<uint32_t>(vm_.frames_.size());
    return call_kept(f, args, keep_result);
  }

  [[gnu::always_inline]] Result<VMValue, VMError> call_unkept(VMValue f,
                                                              std::span<const VMValue> args) {
    Heap& heap = vm_.heap();
    TVK_ASSERT(heap.gc_inhibit_depth() == depth_ && vm_.native_roots_.size() >= base_ &&
               vm_.callback_scope_ == this);
    GcAllowScope allow(heap);
#if defined(TARVOLK_GC_STRESS)
    // Everything the native holds must survive a collection here.
    vm_.collection_point([&](std::vector<HeapKey>& out) {
      push_heap_key(f, out);
      push_heap_keys(args, out);
    });
#endif
    return vm_.apply(f, args);
  }

  VM& vm_;
  CallbackScope* const outer_;            // the scope this one nests in (restored at the end)
  const std::span<const VMValue> args_;   // the native's arguments (roots)
  const size_t base_;                     // the root list's length at the start
  size_t made_base_ = 0;                  // Everything: the heap's kept list's length at the start
  const uint32_t depth_;                  // the inhibition depth of the native's own code
  const Keeps keeps_;
  const bool was_keeping_made_;
  uint32_t passing_over_ = 0;             // Everything: the pass-overs open now
};

// f called with `args` through the scope of the native running now (VM::apply where there is
// none: code run outside a native), its result kept as `call` keeps it. For code deep in a
// native's walk.
inline Result<VMValue, VMError> call_back(VM& vm, VMValue f, std::span<const VMValue> args,
                                          bool keep_result = true) {
  CallbackScope* scope = CallbackScope::innermost(vm);
  if (scope != nullptr && scope->is_current()) return scope->call(f, args, keep_result);
  return vm.apply(f, args);
}

}  // namespace tarvolk::vm
