// The Python extension module `tarvolk`: PyInit_tarvolk, the Engine, Keyword and AgentJournal
// classes (with the release of an object on another thread than its creator's), the module's
// exception classes, parse_edn and the pacing of PyPy's collector. Tested by tests/python/.
#include "embed/python.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include "core/support/lasting.h"
#include "core/support/memory_budget.h"
#include "core/support/siphash.h"
#include "core/vm/standard_io.h"
#include "embed/convert.h"
#include "embed/edn.h"
#include "embed/edn_python.h"
#include "embed/error.h"
#include "embed/engine.h"
#include "embed/py_bridge.h"
#include "embed/py_ref.h"

namespace tarvolk::embed {
namespace {

// Casts a METH_FASTCALL | METH_KEYWORDS function to the PyCFunction slot type.
template <class F>
PyCFunction as_cfunction(F* f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// ===========================================================================
// Exceptions
//
// The five classes are created once per process, each on first use, so the base class exists
// before the classes derived from it.

struct ExceptionRow {
  const char* name;
  const char* parent;  // "Exception" for Python's own base class, else an earlier row's name
  const char* doc;
};

constexpr ExceptionRow kExceptionRows[] = {
#define TVK_PY_EXCEPTION(name, parent, doc) {#name, #parent, doc},
#include "embed/exceptions.def"
#undef TVK_PY_EXCEPTION
};
static_assert(std::size(kExceptionRows) == kExceptionClassCount);

constexpr bool parents_come_first() {
  for (size_t i = 0; i < std::size(kExceptionRows); ++i) {
    std::string_view parent = kExceptionRows[i].parent;
    if (parent == "Exception") continue;
    bool found = false;
    for (size_t j = 0; j < i; ++j) found = found || parent == kExceptionRows[j].name;
    if (!found) return false;
  }
  return true;
}
static_assert(parents_come_first(), "an exception's parent must be an earlier row");

PyObject* g_exceptions[kExceptionClassCount] = {};

}  // namespace

PyObject* exception_class(ExceptionClass which) noexcept {
  size_t index = static_cast<size_t>(which);
  if (g_exceptions[index] != nullptr) return g_exceptions[index];
  const ExceptionRow& row = kExceptionRows[index];
  PyObject* parent = PyExc_Exception;
  std::string_view parent_name = row.parent;
  if (parent_name != "Exception") {
    for (size_t j = 0; j < index; ++j) {
      if (parent_name == kExceptionRows[j].name) {
        parent = exception_class(static_cast<ExceptionClass>(j));
        break;
      }
    }
    if (parent == nullptr) return nullptr;
  }
  char full_name[64];
  std::snprintf(full_name, sizeof full_name, "tarvolk.%s", row.name);
  g_exceptions[index] = PyErr_NewExceptionWithDoc(full_name, row.doc, parent, nullptr);
  return g_exceptions[index];
}

PyObject* raise_error(const Error& error) {
  const std::optional<ExceptionClass> which = error.exception_class();
  PyObject* cls = which ? exception_class(*which) : PyExc_MemoryError;
  if (cls == nullptr) return nullptr;
  std::string text = error.display();
  OwnedRef message = OwnedRef::steal(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (!message) return nullptr;
  PyErr_SetObject(cls, message.get());
  return nullptr;
}

// ===========================================================================
// Signals
//
// Python runs signal handlers on its main thread only, so only there does a running evaluation
// ask about pending signals: the machine's poll hook runs the handlers. One that raises (Ctrl-C's
// KeyboardInterrupt, a timer's exception) stops the evaluation; its exception is taken out of
// Python while the machine unwinds and raised, unchanged, as the method's outcome.
//
// On every thread the poll hook also takes the thread's turn with the interpreter lock (see
// "Taking turns with the interpreter lock").

namespace {

// The PyThread ident of the main thread, which lives as long as the process.
unsigned long g_main_thread = 0;

// Records the main thread's identity. False with a Python error set on failure.
bool note_main_thread() {
  OwnedRef threading = OwnedRef::steal(PyImport_ImportModule("threading"));
  if (!threading) return false;
  OwnedRef main = OwnedRef::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr));
  if (!main) return false;
  OwnedRef ident = OwnedRef::steal(PyObject_GetAttrString(main.get(), "ident"));
  if (!ident) return false;
  g_main_thread = PyLong_AsUnsignedLong(ident.get());
  return !PyErr_Occurred();
}

// The ident is an unsigned long on CPython and a long on PyPy; the same bits either way.
bool on_signal_thread() noexcept {
  return static_cast<unsigned long>(PyThread_get_thread_ident()) == g_main_thread;
}

class SignalScope;
class ThreadRecord;

// What the binding keeps per thread, in one place: a method call fetches it once (a
// thread-local access costs a call into the loader in a loaded module) and passes it down.
// Trivially destructible and constant-initialised: no guard and no thread-exit work (the
// record's end is seen otherwise: see "Releases on another thread").
struct ThreadState {
  ThreadRecord* record = nullptr;    // see ThreadRecord::own; null until the thread makes an object
  SignalScope* innermost = nullptr;  // the thread's innermost SignalScope
  int64_t next_share = 0;            // see take_turns; zero until the thread's first call
};
thread_local constinit ThreadState t_state{};

// ---------------------------------------------------------------------------
// Taking turns with the interpreter lock
//
// Python's own loop lets a waiting thread have the lock now and then, but a call into the module
// keeps it for as long as it runs, and a thread that calls the module in a loop (short
// evaluations one after another) runs little of Python's loop: PyPy's looks at waiting threads
// only every so many thousand bytecodes, so such a thread would keep the others waiting for
// seconds, and the process from exiting (the exit needs the lock, and ends a thread that asks
// for it back: see "The interpreter's exit" in embed/py_ref.h). So each thread keeps a clock of
// its own, across calls: at every call into the module, at every poll of a running machine and
// between two steps of PyPy's collector it looks at the clock, and once its turn has lasted
// kShareInterval it lets the others have the lock for a moment (share_lock).

// A waiting thread gets the lock within about kShareInterval.
constexpr int64_t kShareInterval = 20'000'000;  // nanoseconds

// The monotonic clock at the kernel's tick (a few milliseconds), which costs a few nanoseconds
// where a precise reading costs tens: ample for turns of 20 ms, and read at every call.
int64_t coarse_now() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

[[gnu::noinline]] void share_lock(ThreadState& thread, int64_t now);

// Looks at the thread's clock; when its turn is over, lets the other threads have the lock.
// With the interpreter lock held; may run Python code (none while an error is pending).
inline void take_turns(ThreadState& thread) {
  const int64_t now = coarse_now();
  if (now < thread.next_share) [[likely]] return;
  share_lock(thread, now);
}

// One method call's link between the engine's machine and Python's signal handlers. The
// innermost scope of the thread (an engine's callback may use another engine) also takes the
// exceptions of failed callbacks that are no Exception (see take_as_interrupt).
class SignalScope {
 public:
  SignalScope(vm::VM& machine, ThreadState& thread)
      : machine_(machine), thread_(thread), outer_(thread.innermost),
        signals_(on_signal_thread()) {
    machine_.set_poll_hook(&poll, this);
    thread_.innermost = this;
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;
  ~SignalScope() {
    thread_.innermost = outer_;
    machine_.set_poll_hook(nullptr, nullptr);
    release_from_destructor(type_);
    release_from_destructor(value_);
    release_from_destructor(traceback_);
  }

  // The method's result, unless a handler's exception interrupted the machine: then null with
  // that exception raised in place of whatever the method made of the interrupted evaluation.
  PyObject* finish(PyObject* result) {
    if (!machine_.take_interrupt()) return result;
    Py_XDECREF(result);
    if (type_ == nullptr) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "the evaluation was interrupted");
      return nullptr;
    }
    PyErr_Restore(type_, value_, traceback_);  // replaces any error the method set
    type_ = value_ = traceback_ = nullptr;
    return nullptr;
  }

  // Takes the pending Python exception as the interrupt of the machine.
  void take_pending() {
    if (type_ != nullptr) {
      PyErr_Clear();  // the first exception is the one that ends the call
    } else {
      PyErr_Fetch(&type_, &value_, &traceback_);
    }
    machine_.interrupt();
  }

  static SignalScope* innermost() { return t_state.innermost; }

 private:
  // The machine's poll hook: takes the thread's turn with the interpreter lock, then runs the
  // pending signal handlers (on the signal thread); true when one raised.
  static bool poll(void* context) {
    auto* scope = static_cast<SignalScope*>(context);
    take_turns(scope->thread_);
    if (!scope->signals_ || PyErr_Occurred() != nullptr || PyErr_CheckSignals() == 0) return false;
    scope->take_pending();
    return true;
  }

  vm::VM& machine_;
  ThreadState& thread_;
  SignalScope* const outer_;
  const bool signals_;        // on the thread that runs signal handlers
  PyObject* type_ = nullptr;  // the interrupting exception, held until finish
  PyObject* value_ = nullptr;
  PyObject* traceback_ = nullptr;
};

#if defined(PYPY_VERSION)
// Whether another thread may want the lock: off the main thread the main thread may; on it,
// any other Python thread (`_thread._count()` counts them all but the main one).
bool others_may_wait() {
  if (!on_signal_thread() || PyErr_Occurred() != nullptr) return true;
  static PyObject* const count = [] {  // kept for the process
    PyObject* f = import_attr("_thread", "_count").release();
    if (f == nullptr) PyErr_Clear();
    return f;
  }();
  if (count == nullptr) return true;
  OwnedRef others = OwnedRef::steal(PyObject_CallNoArgs(count));
  const long n = others ? PyLong_AsLong(others.get()) : -1;
  if (n < 0) PyErr_Clear();
  return n != 0;
}
#endif

// The length of a turn: kShareInterval, or on CPython twice its switch interval
// (sys.setswitchinterval) when that is longer.
int64_t share_interval() {
#if defined(PYPY_VERSION)
  return kShareInterval;
#else
  PyObject* get = PySys_GetObject("getswitchinterval");  // borrowed
  if (get == nullptr || PyErr_Occurred() != nullptr) return kShareInterval;
  OwnedRef seconds = OwnedRef::steal(PyObject_CallNoArgs(get));
  const double switch_seconds = seconds ? PyFloat_AsDouble(seconds.get()) : -1.0;
  if (!(switch_seconds >= 0)) {
    PyErr_Clear();
    return kShareInterval;
  }
  return std::max(kShareInterval, static_cast<int64_t>(2e9 * std::min(switch_seconds, 1e6)));
#endif
}

// Releases the interpreter lock and takes it back, which lets a waiting thread have it in
// between, and starts the thread's next turn (the first call only starts the first turn).
// CPython: a thread that has waited one switch interval asks for the lock, and a release then
// waits until it took it. PyPy: a waiting thread looks for a release every tenth of a
// millisecond or so, so the lock stays released for kSharePause, in which this thread yields
// its processor to any that wants it (a sleep could give it away for much longer; spinning
// would keep a waiting thread off a busy machine's processor). Taking the lock back is where
// the interpreter's exit ends this thread.
void share_lock(ThreadState& thread, int64_t now) {
  if (thread.next_share != 0) {
#if defined(PYPY_VERSION)
    constexpr std::chrono::microseconds kSharePause{200};
    if (others_may_wait()) {
      PyThreadState* state = PyEval_SaveThread();
      const auto until = std::chrono::steady_clock::now() + kSharePause;
      while (std::chrono::steady_clock::now() < until) sched_yield();
      PyEval_RestoreThread(state);
    }
#else
    PyEval_RestoreThread(PyEval_SaveThread());
#endif
    now = coarse_now();
  }
  thread.next_share = now + share_interval();
}

}  // namespace

bool check_signals() { return !on_signal_thread() || PyErr_CheckSignals() == 0; }

bool take_as_interrupt() {
  SignalScope* scope = SignalScope::innermost();
  if (scope == nullptr || PyErr_Occurred() == nullptr || PyErr_ExceptionMatches(PyExc_Exception)) {
    return false;
  }
  scope->take_pending();
  return true;
}

// ===========================================================================
// Pacing PyPy's collector (see python.h)

#if defined(PYPY_VERSION)
namespace {

// What one step stands for, an object made or read through the C-API layer (PyPy's object,
// its C counterpart and what the walk made to read it, roughly), and the most steps one call
// runs. A step marks or sweeps a bounded part of the heap; at a step per 8 MiB a loop of large
// results stays close to what a collection after every call keeps.
constexpr int64_t kBytesPerStep = int64_t{8} << 20;
constexpr int64_t kBytesPerObject = 128;
constexpr int64_t kMaxStepsPerCall = 8;

// Under the interpreter lock.
int64_t g_unseen = 0;        // bytes made since the last step that the collector missed
int64_t g_account_mark = 0;  // the memory account at the last look

}  // namespace

void note_converted(size_t objects, uint64_t bytes) noexcept {
  const auto by_objects = static_cast<uint64_t>(objects) * kBytesPerObject;
  g_unseen += static_cast<int64_t>(std::min<uint64_t>(std::max(by_objects, bytes), INT64_MAX / 2));
}

bool pace_collector() {
  const int64_t used = memory::used();
  if (used > g_account_mark) g_unseen += used - g_account_mark;
  g_account_mark = used;
  if (g_unseen < kBytesPerStep) [[likely]] return true;
  const int64_t steps = std::min(g_unseen / kBytesPerStep, kMaxStepsPerCall);
  g_unseen = std::min(g_unseen - steps * kBytesPerStep, kBytesPerStep * kMaxStepsPerCall);
  static PyObject* const step = [] {  // kept for the process
    PyObject* f = import_attr("gc", "collect_step").release();
    if (f == nullptr) PyErr_Clear();
    return f;
  }();
  if (step == nullptr) return true;
  // A step can take tens of milliseconds: the thread's turn may end between two.
  for (int64_t i = 0; i < steps; ++i) {
    if (i > 0) take_turns(t_state);
    OwnedRef done = OwnedRef::steal(PyObject_CallNoArgs(step));
    if (!done && !clear_ordinary_error()) return false;
  }
  return true;
}
#endif

// ===========================================================================
// Thread-bound, borrow-checked objects
//
// An Engine or AgentJournal belongs to the thread that created it: every use from another
// thread raises the binding's fault exception (SystemError). A method takes the object's
// borrow flag for its whole duration: exclusively for every Engine method but effect_id, which
// shares it. A Python callback of a running evaluation that calls back into the same engine
// therefore meets a RuntimeError.

namespace {

// The borrow state: 0 free, n > 0 shared by n, -1 held exclusively.
using BorrowFlag = int32_t;
constexpr BorrowFlag kExclusive = -1;

// ---------------------------------------------------------------------------
// Releases on another thread
//
// An object may be released on any thread: CPython's cycle collector and PyPy's collector run
// on whichever thread allocates. Its contents are the creating thread's (host values and node
// memory with unsynchronised counts, the current chunk of its node memory), so they are dropped
// only where no other thread can be using them:
// - on the creating thread while it lives: a release on another thread hands the contents back
//   to the thread's record, and the thread drops them at its next call into the module;
// - on any thread once the creating thread has ended: a release then drops them at once, and
//   what waited in the record is dropped by the next call into the module on any thread.
// A thread's end is seen by the destructor of a thread-specific key (not a thread_local
// object): glibc runs those after every thread_local destructor of the thread, the ones that
// give back its node memory among them, so nothing of the thread's is touched by another
// thread before the thread is done with it. That destructor runs without the interpreter (the
// thread's interpreter state is gone by then, also on PyPy), so it does no Python work: it
// marks the record ended and moves what waits there to the process's list. Every drop runs
// with the interpreter lock held, as the thread's own release would.

// The contents of an object released elsewhere: dropped by the destructor.
class Contents {
 public:
  virtual ~Contents() = default;
};

template <class T>
struct ContentsOf final : Contents {
  T value;
};

// Contents are dropped with the interpreter lock held, from a list taken out of its place
// first: a drop can run Python code (a finalizer) that releases more, which lands in the
// emptied place, not in the list being dropped.
using ContentsList = std::vector<std::unique_ptr<Contents>>;

// What ended threads left, for any thread to drop. Never destroyed: threads may end while the
// process exits.
struct Leftovers {
  std::mutex mutex;
  ContentsList list;  // under mutex
};
Leftovers& leftovers() {
  static Lasting<Leftovers> l;
  return *l;
}
constinit std::atomic<bool> g_leftovers_wait{false};  // leftovers().list may be non-empty

// One thread that has made an Engine or AgentJournal: the objects refer to it, and a release
// of one on another thread looks here whether the thread has ended. Held by the thread until
// it ends and by each of its objects; freed with the last of them.
class ThreadRecord {
 public:
  ThreadRecord(const ThreadRecord&) = delete;
  ThreadRecord& operator=(const ThreadRecord&) = delete;

  // The calling thread's record, made at its first use.
  static ThreadRecord* own(ThreadState& thread) {
    if (thread.record == nullptr) [[unlikely]] thread.record = make_for_this_thread();
    return thread.record;
  }

  void retain() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void release() noexcept {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
  }

  bool ended() {
    std::lock_guard<std::mutex> hold(mutex_);
    return ended_;
  }

  // Gives the contents of an object released on another thread to this thread; when it has
  // ended, leaves them in `contents` for the caller to drop.
  void hand_back(std::unique_ptr<Contents>& contents) {
    std::lock_guard<std::mutex> hold(mutex_);
    if (ended_) return;
    waiting_.push_back(std::move(contents));
    waiting_flag_.store(true, std::memory_order_release);
  }

  // On the record's own thread: whether contents wait to be dropped. One relaxed load.
  bool has_waiting() const noexcept { return waiting_flag_.load(std::memory_order_relaxed); }

  // On the record's own thread, with the interpreter lock held: drops what waits.
  void drop_waiting() {
    ContentsList taken;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      taken.swap(waiting_);
      waiting_flag_.store(false, std::memory_order_relaxed);
    }
    taken.clear();
  }

 private:
  ThreadRecord() = default;
  ~ThreadRecord() = default;

  static ThreadRecord* make_for_this_thread() {
    auto* record = new ThreadRecord;
    // Without the key (never expected) the thread's end goes unseen: what is handed back to it
    // after that waits for the process's end.
    static pthread_key_t key;
    static const bool have_key = pthread_key_create(&key, &ThreadRecord::thread_ended) == 0;
    if (have_key) pthread_setspecific(key, record);
    return record;
  }

  // The key's destructor: the thread has ended.
  static void thread_ended(void* p) {
    auto* record = static_cast<ThreadRecord*>(p);
    {
      std::lock_guard<std::mutex> hold(record->mutex_);
      record->ended_ = true;
      if (!record->waiting_.empty()) {
        Leftovers& l = leftovers();
        std::lock_guard<std::mutex> hold_leftovers(l.mutex);
        for (auto& c : record->waiting_) l.list.push_back(std::move(c));
        record->waiting_.clear();
        g_leftovers_wait.store(true, std::memory_order_release);
      }
    }
    record->release();
  }

  std::mutex mutex_;
  bool ended_ = false;       // under mutex_
  ContentsList waiting_;     // under mutex_
  std::atomic<bool> waiting_flag_{false};
  std::atomic<uint32_t> refs_{1};  // the thread's own
};

// Drops what waits for this thread and what ended threads left.
[[gnu::noinline]] void drop_leftovers(ThreadState& thread) {
  if (thread.record != nullptr && thread.record->has_waiting()) thread.record->drop_waiting();
  if (g_leftovers_wait.load(std::memory_order_acquire)) {
    ContentsList taken;
    {
      Leftovers& l = leftovers();
      std::lock_guard<std::mutex> hold(l.mutex);
      taken.swap(l.list);
      g_leftovers_wait.store(false, std::memory_order_relaxed);
    }
    taken.clear();
  }
}

// The calling thread's state at a call into the module (a method, a constructor,
// parse_edn), after dropping what was handed back to this thread and what ended threads left,
// pacing PyPy's collector and taking the thread's turn with the interpreter lock. The first
// two can run finalizers: null with the exception of one that raised an exception that is no
// Exception.
ThreadState* enter_module() {
  ThreadState& thread = t_state;
  if ((thread.record != nullptr && thread.record->has_waiting()) ||
      g_leftovers_wait.load(std::memory_order_relaxed)) [[unlikely]]
    drop_leftovers(thread);
  if (!pace_collector()) return nullptr;
  take_turns(thread);
  return &thread;
}

// False with the fault exception set when the object is used off its creating thread.
bool check_thread(const ThreadRecord* owner, const char* class_name, ThreadState& thread) {
  if (owner == thread.record) return true;
  PyErr_Format(PyExc_SystemError,
               "%s is bound to the thread that created it and may not be sent to another thread",
               class_name);
  return false;
}

// A borrow held for one call; released when it goes out of scope (also while unwinding).
class BorrowGuard {
 public:
  BorrowGuard() = default;
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;
  ~BorrowGuard() { release(); }

  // Takes the borrow or sets RuntimeError and returns false.
  bool acquire(BorrowFlag& flag, bool exclusive) {
    if (exclusive) {
      if (flag != 0) {
        PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
        return false;
      }
      flag = kExclusive;
    } else {
      if (flag == kExclusive) {
        PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
        return false;
      }
      ++flag;
    }
    flag_ = &flag;
    exclusive_ = exclusive;
    return true;
  }

  void release() {
    if (flag_ == nullptr) return;
    if (exclusive_) {
      *flag_ = 0;
    } else {
      --*flag_;
    }
    flag_ = nullptr;
  }

 private:
  BorrowFlag* flag_ = nullptr;
  bool exclusive_ = false;
};

// Reports, as an unraisable error, an object released on another thread whose contents could
// not be handed back for want of memory: they are left alone (leaked). Keeps any exception
// being raised meanwhile.
void report_leak(PyObject* self, const char* class_name) {
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_Format(PyExc_MemoryError,
               "%s was released on a thread that did not create it when memory ran out; its "
               "contents are leaked",
               class_name);
  // The dying object itself must not be handed to the interpreter again (PyPy would have to
  // recreate it): its class stands for it.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(Py_TYPE(self)));
  PyErr_Restore(type, value, traceback);
}

// The release of an object on a thread other than its owner's: `take(contents)` moves the
// object's contents into `contents` (a ContentsOf<T>, made beforehand, so that nothing fails
// once they are moved), which go back to the owner, or are dropped here when the owner has
// ended. Drops the object's share of the record.
template <class T, class Take>
void release_elsewhere(PyObject* self, ThreadRecord* owner, const char* class_name, Take take) {
  std::unique_ptr<Contents> contents;
  try {
    auto made = std::make_unique<ContentsOf<T>>();
    take(made->value);
    contents = std::move(made);
    owner->hand_back(contents);
  } catch (const std::bad_alloc&) {
    if (contents) (void)contents.release();  // not handed back: never dropped here
    report_leak(self, class_name);
  }
  contents.reset();  // dropped here when the owner has ended
  owner->release();
}

struct PyAgentJournal {
  PyObject ob_base;  // the object header (PyObject_HEAD)
  vm::AgentJournal inner;
  ThreadRecord* owner;  // the creator's record (a share of it)
  BorrowFlag borrow;
};

PyTypeObject g_journal_type{};  // filled in by ready_journal_type

PyAgentJournal* as_journal(PyObject* obj) { return reinterpret_cast<PyAgentJournal*>(obj); }

}  // namespace

// ===========================================================================
// tarvolk.Engine (PyEngine): one Engine, created by Engine(), Engine.with_defaults() or
// Engine.bare().

namespace {

struct PyEngine {
  PyObject ob_base;   // the object header (PyObject_HEAD)
  Engine engine;      // destroyed early when the cycle collector clears the object
  CallbackRefs refs;  // the Python callables the engine's bridges hold
  ThreadRecord* owner;  // the creator's record (a share of it)
  BorrowFlag borrow;
  // Set when an internal fault (a C++ exception other than running out of memory) left a
  // method midway: the machine may then be in no consistent state, so the engine refuses
  // further use.
  bool faulted;
  // Set once `engine` has been destroyed by the cycle collector (tp_clear).
  bool cleared;
};

PyTypeObject g_engine_type{};  // filled in by ready_engine_type

PyEngine* as_engine(PyObject* obj) { return reinterpret_cast<PyEngine*>(obj); }

// A new tarvolk.Engine object holding `engine`, made on `thread`.
PyObject* wrap_engine(PyTypeObject* type, Engine engine, ThreadState& thread) {
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  PyEngine* e = as_engine(obj);
  new (&e->engine) Engine(std::move(engine));
  e->engine.set_receiver(&python_receiver());
  new (&e->refs) CallbackRefs();
  e->owner = ThreadRecord::own(thread);
  e->owner->retain();
  e->borrow = 0;
  e->faulted = false;
  e->cleared = false;
  return obj;
}

PyObject* new_full_engine(PyTypeObject* type) {
  ThreadState* thread = enter_module();
  if (thread == nullptr) return nullptr;
  Result<Engine, Error> made = Engine::with_default_handlers();
  if (made.is_err()) return raise_error(made.error());
  return wrap_engine(type, std::move(made).value(), *thread);
}

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_SetString(PyExc_TypeError, "Engine() takes no arguments");
      return nullptr;
    }
    return new_full_engine(type);
  });
}

// Takes the machine (and with it every bridge and its Python callable) out of the object,
// once: none after that. Taken out before it is dropped, so that a finalizer run by a
// released callable that reaches this object finds it cleared, never half destroyed.
std::optional<Engine> take_engine(PyEngine* e) {
  if (e->cleared) return std::nullopt;
  e->cleared = true;
  std::optional<Engine> taken(std::move(e->engine));
  e->engine.~Engine();
  return taken;
}

// Drops the machine, once.
void release_engine(PyEngine* e) { take_engine(e); }

// Cycle collection: the engine refers to the callables its bridges hold.
int engine_traverse(PyObject* self, visitproc visit, void* arg) {
  PyEngine* e = as_engine(self);
  if (e->cleared) return 0;
  return e->refs.traverse(visit, arg);
}

// Breaks a cycle through the engine by dropping its machine: on its own thread when it is
// inside no method call, on any thread once its thread has ended. Otherwise it is left alone
// (the collector breaks the cycle elsewhere, or it stays).
int engine_clear(PyObject* self) {
  PyEngine* e = as_engine(self);
  if (e->owner == t_state.record ? e->borrow == 0 : e->owner->ended()) release_engine(e);
  return 0;
}

// What an engine holds, taken out of its object.
struct EngineParts {
  std::optional<Engine> engine;  // none once the cycle collector has dropped it
  CallbackRefs refs;
};

void engine_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  PyEngine* e = as_engine(self);
  // The object's attribute dictionary is going with it: the bridges that outlive this point
  // (handed back to the creator) must not reach into it, and those dropped here need not.
  e->refs.detach();
  if (e->owner == t_state.record) {
    release_engine(e);
    e->refs.~CallbackRefs();
    e->owner->release();
  } else {
    release_elsewhere<EngineParts>(self, e->owner, "tarvolk.Engine", [e](EngineParts& parts) {
      parts.engine = take_engine(e);
      parts.refs = std::move(e->refs);
      e->refs.~CallbackRefs();
    });
  }
  Py_TYPE(self)->tp_free(self);
}

PyObject* engine_bare(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, []() -> PyObject* {
    ThreadState* thread = enter_module();
    if (thread == nullptr) return nullptr;
    return wrap_engine(&g_engine_type, Engine::bare(), *thread);
  });
}

PyObject* engine_with_defaults(PyObject*, PyObject*) {
  return guarded<PyObject*>(nullptr, [] { return new_full_engine(&g_engine_type); });
}

// The frame of every method: binds the arguments, checks the thread, takes the borrow (kept
// until `body` returns) and runs `body(engine, bound arguments)`.
template <size_t N, class Body>
PyObject* engine_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      const Params<N>& params, bool exclusive, Body body) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    PyObject* bound[N];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    PyEngine* e = as_engine(self);
    ThreadState* entered = enter_module();
    if (entered == nullptr) return nullptr;
    ThreadState& thread = *entered;
    if (!check_thread(e->owner, "tarvolk.Engine", thread)) return nullptr;
    if (e->faulted) {
      PyErr_SetString(PyExc_SystemError,
                      "tarvolk.Engine is unusable after an internal fault in an earlier call");
      return nullptr;
    }
    if (e->cleared) {
      PyErr_SetString(PyExc_SystemError, "tarvolk.Engine was released by the cycle collector");
      return nullptr;
    }
    BorrowGuard borrow;
    if (!borrow.acquire(e->borrow, exclusive)) return nullptr;
    try {
      SignalScope signals(e->engine.runtime().vm(), thread);
      const Engine::Call call = e->engine.enter();
      return signals.finish(body(e->engine, bound));
    } catch (const std::bad_alloc&) {
      // An allocation that failed is no broken invariant: the machine unwound what the call
      // had begun, as after any failed evaluation, and keeps its definitions. MemoryError.
      throw;
    } catch (const abi::__forced_unwind&) {
      throw;
    } catch (...) {
      e->faulted = true;  // reported by `guarded` as SystemError
      throw;
    }
  });
}

// The result of an evaluation as a Python object, or its error raised.
PyObject* eval_result(const Result<Value, Error>& r) {
  if (r.is_err()) return raise_error(r.error());
  return value_to_py(r.value()).release();
}

PyObject* engine_eval(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  static const Params<1> params{"eval", {"src"}};
  return engine_call(self, args, nargs, kwnames, params, true,
                     [](Engine& engine, PyObject* (&a)[1]) -> PyObject* {
                       std::optional<std::string_view> src = text_arg(a[0], "eval", "src");
                       if (!src) return nullptr;
                       return eval_result(engine.eval(*src));
                     });
}

PyObject* engine_eval_with_source(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Params<2> params{"eval_with_source", {"src", "source_name"}};
  return engine_call(self, args, nargs, kwnames, params, true,
                     [](Engine& engine, PyObject* (&a)[2]) -> PyObject* {
                       auto src = text_arg(a[0], "eval_with_source", "src");
                       if (!src) return nullptr;
                       auto name = text_arg(a[1], "eval_with_source", "source_name");
                       if (!name) return nullptr;
                       return eval_result(engine.eval_with_source(*src, *name));
                     });
}

PyObject* engine_define(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  static const Params<2> params{"define", {"name", "val"}};
  return engine_call(self, args, nargs, kwnames, params, true,
                     [](Engine& engine, PyObject* (&a)[2]) -> PyObject* {
                       auto name = text_arg(a[0], "define", "name");
                       if (!name) return nullptr;
                       // The conversion counts against the memory budget: a collection point
                       // first, so that the garbage of earlier evaluations does not fill it.
                       engine.runtime().vm().maybe_collect();
                       // The name's text lives in the str object, which the caller holds.
                       std::optional<Value> value = py_to_value(a[1]);
                       if (!value) return nullptr;
                       auto defined = engine.define(*name, std::move(*value));
                       if (defined.is_err()) {
                         PyErr_SetString(PyExc_MemoryError, defined.error().text.c_str());
                         return nullptr;
                       }
                       Py_RETURN_NONE;
                     });
}

PyObject* engine_define_fn(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Params<2> params{"define_fn", {"name", "func"}};
  return engine_call(self, args, nargs, kwnames, params, true,
                     [self](Engine& engine, PyObject* (&a)[2]) -> PyObject* {
                       auto name = text_arg(a[0], "define_fn", "name");
                       if (!name) return nullptr;
                       CallbackRefs& refs = as_engine(self)->refs;
                       HostLevelFunction fn = python_host_function(self, a[1], refs);
                       if (!fn) return nullptr;
                       engine.define_fn(*name, std::move(fn));
                       Py_RETURN_NONE;
                     });
}

PyObject* engine_register_handler(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static const Params<2> params{"register_handler", {"effect", "handler"}};
  return engine_call(self, args, nargs, kwnames, params, true,
                     [self](Engine& engine, PyObject* (&a)[2]) -> PyObject* {
                       auto effect = text_arg(a[0], "register_handler", "effect");
                       if (!effect) return nullptr;
                       CallbackRefs& refs = as_engine(self)->refs;
                       HostLevelHandler handler = python_effect_handler(self, a[1], refs);
                       if (!handler) return nullptr;
                       auto r = engine.register_handler(*effect, std::move(handler));
                       if (r.is_err()) return raise_error(r.error());
                       Py_RETURN_NONE;
                     });
}

PyObject* engine_effect_id(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Params<1> params{"effect_id", {"name"}};
  return engine_call(self, args, nargs, kwnames, params, false,
                     [](Engine& engine, PyObject* (&a)[1]) -> PyObject* {
                       auto name = text_arg(a[0], "effect_id", "name");
                       if (!name) return nullptr;
                       std::optional<vm::EffectId> id = engine.effect_id(*name);
                       if (!id) Py_RETURN_NONE;
                       return PyLong_FromUnsignedLongLong(*id);
                     });
}

// The journal argument of eval_agent and eval_text: a tarvolk.AgentJournal of this thread,
// borrowed exclusively by `borrow`. Null with the error set otherwise.
vm::AgentJournal* journal_arg(PyObject* obj, const char* function, BorrowGuard& borrow) {
  if (Py_TYPE(obj) != &g_journal_type) {
    PyErr_Format(PyExc_TypeError, "%s() argument 'journal' must be AgentJournal, not %s",
                 function, type_name_of(obj));
    return nullptr;
  }
  PyAgentJournal* j = as_journal(obj);
  if (!check_thread(j->owner, "tarvolk.AgentJournal", t_state)) return nullptr;
  if (!borrow.acquire(j->borrow, true)) return nullptr;
  return &j->inner;
}

PyObject* engine_eval_agent(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  static const Params<2> params{"eval_agent", {"src", "journal"}};
  return engine_call(
      self, args, nargs, kwnames, params, true, [](Engine& engine, PyObject* (&a)[2]) -> PyObject* {
        auto src = text_arg(a[0], "eval_agent", "src");
        if (!src) return nullptr;
        BorrowGuard journal_borrow;
        vm::AgentJournal* journal = journal_arg(a[1], "eval_agent", journal_borrow);
        if (journal == nullptr) return nullptr;
        auto r = engine.eval_agent(*src, *journal);
        if (r.is_err()) return raise_error(r.error());
        OwnedRef list = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(r.value().size())));
        if (!list) return nullptr;
        Py_ssize_t i = 0;
        for (const AgentResult& res : r.value()) {
          OwnedRef dict = OwnedRef::steal(PyDict_New());
          if (!dict) return nullptr;
          OwnedRef value = value_to_py(res.value);
          if (!value || PyDict_SetItemString(dict.get(), "value", value.get()) < 0) return nullptr;
          OwnedRef message = res.lineage_message ? str_from_utf8(*res.lineage_message)
                                                 : OwnedRef::incref(Py_None);
          if (!message || PyDict_SetItemString(dict.get(), "lineage_message", message.get()) < 0)
            return nullptr;
          PyList_SET_ITEM(list.get(), i++, dict.release());
        }
        return list.release();
      });
}

PyObject* engine_eval_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  static const Params<2> params{"eval_text", {"src", "journal"}};
  return engine_call(self, args, nargs, kwnames, params, true,
                     [](Engine& engine, PyObject* (&a)[2]) -> PyObject* {
                       auto src = text_arg(a[0], "eval_text", "src");
                       if (!src) return nullptr;
                       BorrowGuard journal_borrow;
                       vm::AgentJournal* journal = journal_arg(a[1], "eval_text", journal_borrow);
                       if (journal == nullptr) return nullptr;
                       // The text and its str count against the memory budget.
                       bool refused = false;
                       auto r = engine.eval_agent_text(
                           *src, *journal, [&refused](const TextExtent& text) {
                             refused = !text_within_budget(text);
                             return !refused;
                           });
                       if (refused) return nullptr;
                       if (r.is_err()) return raise_error(r.error());
                       return str_from_utf8(r.value()).release();
                     });
}

constexpr int kFastcall = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef g_engine_methods[] = {
    {"bare", engine_bare, METH_NOARGS | METH_STATIC, "bare()\n--\n\n"},
    {"with_defaults", engine_with_defaults, METH_NOARGS | METH_STATIC, "with_defaults()\n--\n\n"},
    {"eval", as_cfunction(engine_eval), kFastcall, "eval($self, src)\n--\n\n"},
    {"eval_with_source", as_cfunction(engine_eval_with_source), kFastcall,
     "eval_with_source($self, src, source_name)\n--\n\n"},
    {"define", as_cfunction(engine_define), kFastcall, "define($self, name, val)\n--\n\n"},
    {"define_fn", as_cfunction(engine_define_fn), kFastcall, "define_fn($self, name, func)\n--\n\n"},
    {"register_handler", as_cfunction(engine_register_handler), kFastcall,
     "register_handler($self, effect, handler)\n--\n\n"},
    {"effect_id", as_cfunction(engine_effect_id), kFastcall, "effect_id($self, name)\n--\n\n"},
    {"eval_agent", as_cfunction(engine_eval_agent), kFastcall,
     "eval_agent($self, src, journal)\n--\n\n"},
    {"eval_text", as_cfunction(engine_eval_text), kFastcall,
     "eval_text($self, src, journal)\n--\n\n"
     "Porcelain agent eval: text in, text out.\n"
     "Returns formatted output matching the CLI REPL experience."},
    TVK_FINAL_CLASS_METHODS TVK_METHODS_END};

// Fills the static type object and readies it; once per process.
bool ready_engine_type() {
  PyTypeObject& t = g_engine_type;
  if (t.tp_flags & Py_TPFLAGS_READY) return true;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // a static object: never freed
  t.tp_name = "tarvolk.Engine";
  t.tp_basicsize = sizeof(PyEngine);
  t.tp_itemsize = 0;
  final_class(t);
  t.tp_doc = "Engine()\n--\n\n";
  t.tp_flags |= Py_TPFLAGS_HAVE_GC;
  t.tp_new = engine_new;
  t.tp_dealloc = engine_dealloc;
  t.tp_traverse = engine_traverse;
  t.tp_clear = engine_clear;
  t.tp_free = PyObject_GC_Del;
  t.tp_methods = g_engine_methods;
  return PyType_Ready(&t) == 0 && keep_method_documentation(t, g_engine_methods);
}

}  // namespace

// ===========================================================================
// tarvolk.Keyword (PyKeyword): an immutable name; equal to keywords of the same name; hashed
// with SipHash-1-3 (zero keys) over the name's UTF-8 and one 0xff byte.

namespace {

struct PyKeyword {
  PyObject ob_base;  // the object header (PyObject_HEAD)
  std::string name;  // UTF-8, never changed after construction
  Py_hash_t hash;
};

PyTypeObject g_keyword_type{};  // filled in by ready_keyword_type

Py_hash_t keyword_hash_of(std::string_view name) {
  SipHasher13 h;
  h.write_str(name);
  auto hash = static_cast<Py_hash_t>(h.finish());
  return hash == -1 ? -2 : hash;
}

PyKeyword* as_keyword(PyObject* obj) {
  return reinterpret_cast<PyKeyword*>(obj);
}

// A new keyword object of `type`; allocates.
PyObject* new_keyword_object(PyTypeObject* type, std::string_view name) {
  std::string text(name);  // may throw before the object exists
  PyObject* obj = type->tp_alloc(type, 0);
  if (obj == nullptr) return nullptr;
  PyKeyword* k = as_keyword(obj);
  new (&k->name) std::string(std::move(text));
  k->hash = keyword_hash_of(k->name);
  return obj;
}

PyObject* keyword_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params<1> params{"Keyword", {"name"}};
    PyObject* bound[1];
    if (!bind_tuple(params, args, kwargs, bound)) return nullptr;
    std::optional<std::string_view> name = text_arg(bound[0], "Keyword", "name");
    if (!name) return nullptr;
    return new_keyword_object(type, *name);
  });
}

void keyword_dealloc(PyObject* self) {
  as_keyword(self)->name.~basic_string();
  Py_TYPE(self)->tp_free(self);
}

PyObject* keyword_str(PyObject* self) {
  return guarded<PyObject*>(nullptr,
                            [&] { return str_from_utf8(as_keyword(self)->name).release(); });
}

PyObject* keyword_repr(PyObject* self) {
  return guarded<PyObject*>(nullptr, [&] {
    std::string text = "Keyword(\"" + as_keyword(self)->name + "\")";
    return str_from_utf8(text).release();
  });
}

Py_hash_t keyword_tp_hash(PyObject* self) {
  return as_keyword(self)->hash;
}

PyObject* keyword_richcompare(PyObject* a, PyObject* b, int op) {
  if ((op != Py_EQ && op != Py_NE) || !is_keyword(a) || !is_keyword(b)) Py_RETURN_NOTIMPLEMENTED;
  bool equal = as_keyword(a)->name == as_keyword(b)->name;
  return PyBool_FromLong((op == Py_EQ) == equal ? 1 : 0);
}

PyObject* keyword_get_name(PyObject* self, void*) {
  return keyword_str(self);
}

PyMethodDef g_keyword_methods[] = {TVK_FINAL_CLASS_METHODS TVK_METHODS_END};

PyGetSetDef g_keyword_getset[] = {
    {"name", keyword_get_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Fills the static type object and readies it; once per process.
bool ready_keyword_type() {
  PyTypeObject& t = g_keyword_type;
  if (t.tp_flags & Py_TPFLAGS_READY) return true;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // a static object: never freed
  t.tp_name = "tarvolk.Keyword";
  t.tp_basicsize = sizeof(PyKeyword);
  t.tp_itemsize = 0;
  final_class(t);
  t.tp_doc = "Keyword(name)\n--\n\n";
  t.tp_new = keyword_new;
  t.tp_dealloc = keyword_dealloc;
  t.tp_repr = keyword_repr;
  t.tp_str = keyword_str;
  t.tp_hash = keyword_tp_hash;
  t.tp_richcompare = keyword_richcompare;
  t.tp_methods = g_keyword_methods;
  t.tp_getset = g_keyword_getset;
  return PyType_Ready(&t) == 0;
}

}  // namespace

bool is_keyword(PyObject* obj) noexcept {
  return Py_TYPE(obj) == &g_keyword_type;
}

std::string_view keyword_text(PyObject* keyword) noexcept {
  return as_keyword(keyword)->name;
}

OwnedRef make_keyword(std::string_view name) {
  return OwnedRef::steal(new_keyword_object(&g_keyword_type, name));
}

// ===========================================================================
// tarvolk.AgentJournal (PyAgentJournal): the revisions that agent-mode evaluation records,
// kept across calls; no methods and no attributes.

namespace {

PyObject* journal_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    if (PyTuple_GET_SIZE(args) != 0 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) {
      PyErr_SetString(PyExc_TypeError, "AgentJournal() takes no arguments");
      return nullptr;
    }
    ThreadState* thread = enter_module();
    if (thread == nullptr) return nullptr;
    PyObject* obj = type->tp_alloc(type, 0);
    if (obj == nullptr) return nullptr;
    PyAgentJournal* j = as_journal(obj);
    new (&j->inner) vm::AgentJournal(record_host_value);
    j->owner = ThreadRecord::own(*thread);
    j->owner->retain();
    j->borrow = 0;
    return obj;
  });
}

void journal_dealloc(PyObject* self) {
  PyAgentJournal* j = as_journal(self);
  if (j->owner == t_state.record) {
    j->inner.~AgentJournal();
    j->owner->release();
  } else {
    release_elsewhere<std::optional<vm::AgentJournal>>(
        self, j->owner, "tarvolk.AgentJournal", [j](std::optional<vm::AgentJournal>& inner) {
          inner.emplace(std::move(j->inner));
          j->inner.~AgentJournal();
        });
  }
  Py_TYPE(self)->tp_free(self);
}

PyMethodDef g_journal_methods[] = {TVK_FINAL_CLASS_METHODS TVK_METHODS_END};

bool ready_journal_type() {
  PyTypeObject& t = g_journal_type;
  if (t.tp_flags & Py_TPFLAGS_READY) return true;
  Py_SET_REFCNT(reinterpret_cast<PyObject*>(&t), 1);  // a static object: never freed
  t.tp_name = "tarvolk.AgentJournal";
  t.tp_basicsize = sizeof(PyAgentJournal);
  t.tp_itemsize = 0;
  final_class(t);
  t.tp_doc = "AgentJournal()\n--\n\n";
  t.tp_new = journal_new;
  t.tp_dealloc = journal_dealloc;
  t.tp_methods = g_journal_methods;
  return PyType_Ready(&t) == 0;
}

}  // namespace

// ===========================================================================
// Module functions

namespace {

// parse_edn(src): the last form of a data text as a Python value, None when it holds none.
PyObject* parse_edn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded<PyObject*>(nullptr, [&]() -> PyObject* {
    static const Params<1> params{"parse_edn", {"src"}};
    if (enter_module() == nullptr) return nullptr;
    PyObject* bound[1];
    if (!bind_fastcall(params, args, nargs, kwnames, bound)) return nullptr;
    std::optional<std::string_view> src = text_arg(bound[0], "parse_edn", "src");
    if (!src) return nullptr;
    // Plain data goes straight to Python objects; everything else, errors included, through
    // the reader and host values.
    if (OwnedRef direct = edn_to_py_direct(*src)) return direct.release();
    Result<Value, Error> parsed = edn::parse(*src);
    if (parsed.is_err()) return raise_error(parsed.error());
    return value_to_py(parsed.value()).release();
  });
}

PyMethodDef g_parse_edn_def = {"parse_edn", as_cfunction(parse_edn), METH_FASTCALL | METH_KEYWORDS,
                               "parse_edn(src)\n--\n\n"};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "tarvolk",  // m_name
    "",         // m_doc
    -1,         // m_size: the module keeps its state in process-wide objects
    nullptr,    // m_methods: functions are added in order by PyInit_tarvolk
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Registered with `atexit`, so it runs on the exiting thread before the interpreter finalizes:
// notes the exit (see "The interpreter's exit" in embed/py_ref.h) and writes out what waits in
// the shared standard-output writer, so nothing printed without a final line feed is lost.
PyObject* at_exit(PyObject*, PyObject*) {
  note_interpreter_exit();
  vm::stdio::flush_stdout();
  Py_RETURN_NONE;
}

PyMethodDef g_exit_def = {"at_exit", at_exit, METH_NOARGS, nullptr};

// Best effort: without `atexit` the process's own exit handler still flushes, but a thread
// still inside an evaluation at the exit may then stop the process.
void register_at_exit() {
  OwnedRef reg = import_attr("atexit", "register");
  OwnedRef fn = OwnedRef::steal(PyCFunction_NewEx(&g_exit_def, nullptr, nullptr));
  OwnedRef done = reg && fn ? OwnedRef::steal(PyObject_CallOneArg(reg.get(), fn.get())) : OwnedRef();
  if (!done) PyErr_Clear();
}

// Adds `value` (a new reference, may be null after a failure) as `module.name`.
bool add_to_module(PyObject* module, const char* name, OwnedRef value) {
  if (!value) return false;
  if (PyModule_AddObject(module, name, value.get()) < 0) return false;
  (void)value.release();  // the module holds it now
  return true;
}

PyObject* init_module() {
  OwnedRef module = OwnedRef::steal(PyModule_Create(&g_module_def));
  if (!module) return nullptr;
  if (!note_main_thread()) return nullptr;
  // The documentation is the empty text (PyPy ignores an empty m_doc).
  if (!add_to_module(module.get(), "__doc__", OwnedRef::steal(PyUnicode_FromString(""))))
    return nullptr;

  if (!ready_engine_type()) return nullptr;
  if (!add_to_module(module.get(), "Engine",
                     OwnedRef::incref(reinterpret_cast<PyObject*>(&g_engine_type))))
    return nullptr;

  if (!ready_keyword_type()) return nullptr;
  if (!add_to_module(module.get(), "Keyword",
                     OwnedRef::incref(reinterpret_cast<PyObject*>(&g_keyword_type))))
    return nullptr;

  if (!ready_journal_type()) return nullptr;
  if (!add_to_module(module.get(), "AgentJournal",
                     OwnedRef::incref(reinterpret_cast<PyObject*>(&g_journal_type))))
    return nullptr;

  OwnedRef module_name = OwnedRef::steal(PyUnicode_FromString("tarvolk"));
  if (!module_name) return nullptr;
  if (!add_to_module(
          module.get(), "parse_edn",
          OwnedRef::steal(PyCFunction_NewEx(&g_parse_edn_def, module.get(), module_name.get()))))
    return nullptr;

  for (size_t i = 0; i < kExceptionClassCount; ++i) {
    PyObject* cls = exception_class(static_cast<ExceptionClass>(i));
    if (!add_to_module(module.get(), kExceptionRows[i].name, OwnedRef::incref(cls))) return nullptr;
  }
  register_at_exit();
  return module.release();
}

}  // namespace
}  // namespace tarvolk::embed

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_tarvolk() {
  return tarvolk::embed::guarded<PyObject*>(nullptr, [] { return tarvolk::embed::init_module(); });
}
