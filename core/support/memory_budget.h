// The process-wide memory account: the bytes that collection nodes, shared strings and heap
// slot arrays of every machine in the process hold, against one budget taken from the
// process's limits. Tested by tests/cpp/support/memory_budget_test.cpp and, end to end, by
// tests/cpp/runtime/memory_limit_test.cpp.
//
// Accounting is cheap: each thread gathers its charges and releases in a local delta and adds
// it to the shared counter (a relaxed atomic) once it passes kBatch bytes either way, so the
// counter may lag by kBatch bytes per thread. What a thread has not added when it ends is added
// then (memory one thread takes is often given back on another). Only a flush compares with the
// budget:
// - past the trigger (at most the limit) it raises the pressure flag, which makes the next
//   collection point of any machine collect (note_collection then sets a new trigger);
// - past the limit, and only inside a FailScope, the charge throws LimitReached before the
//   memory is taken. A FailScope surrounds exactly the code whose state stays intact when an
//   allocation fails (the static natives); everywhere else the machine finds the breach at its
//   next allocation point and fails the evaluation with an error.
// Before a machine reports the limit it collects, and offers the other machines of its thread
// that run no code their collection too (IdleCollection): the room it lacks may be garbage
// that an idle engine holds. After that error the limit grows by a reserve (a sixteenth of the
// budget above the account or the budget, whichever is higher), once, until a collection
// finds the account within the budget, so that the handler that catches the error, and the
// unwinding that frees what the failed evaluation held, can still allocate. (While the handler
// runs, what failed is still live: its continuation holds it. Once a collection finds what is
// live within the budget, the next program meets the limit at the budget, and its handler gets
// a reserve of its own, whatever the program keeps below the budget.) Errors met while the
// reserve stands leave it as it is.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvolk::memory {

// ---- The budget --------------------------------------------------------------------------

// The limits of the process, in bytes; nullopt where there is none (or it could not be read).
struct Limits {
  std::optional<uint64_t> physical;       // physical memory
  std::optional<uint64_t> cgroup;         // the tightest memory limit of the process's cgroups
  std::optional<uint64_t> address_space;  // RLIMIT_AS (soft)
};

// Half of the smallest limit (the other half is left to the host); UINT64_MAX when none is
// known. Does not allocate.
uint64_t budget_from(const Limits& limits);

// The cgroup of the memory controller named by the text of /proc/self/cgroup: the path of the
// unified (v2) line "0::<path>" in `v2`, that of a v1 line whose controllers include "memory"
// in `v1`. Allocates.
struct CgroupPaths {
  std::optional<std::string> v2;
  std::optional<std::string> v1;
};
CgroupPaths parse_proc_cgroup(std::string_view text);
// A limit file's value: a decimal number of bytes; nullopt for "max" or anything else.
std::optional<uint64_t> parse_limit_file(std::string_view text);

// The process's limits, read now (sysconf, getrlimit, /proc/self/cgroup and the limit files
// of that cgroup and its ancestors under /sys/fs/cgroup).
Limits read_process_limits();

// The budget of the process: budget_from(read_process_limits()), read once on first use.
uint64_t budget();
// The text of a failure for want of room: "memory limit reached: <budget in MiB> MiB".
// Allocates.
std::string limit_text();
// Replaces the budget (tests; bytes == 0 goes back to the process's own) and starts the
// account's trigger and reserve afresh.
void set_budget_for_testing(uint64_t bytes);

// ---- The account -------------------------------------------------------------------------

// Thrown by a charge past the limit inside a FailScope. A bad_alloc, so code that does not
// know it still treats it as running out of memory.
class LimitReached : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "memory limit reached"; }
};

namespace detail {
inline constexpr int64_t kBatch = 256 * 1024;
// One thread's side of the account, in one thread-local object (one access from a loaded
// module).
struct ThreadAccount {
  int64_t pending = 0;     // the unflushed delta
  bool may_fail = false;   // inside a FailScope
  bool flushes_at_exit = false;  // the thread's end will add `pending` (see flush)
  // The collection offered on this thread (ReliefScope), and its context.
  void (*relieve)(void*) = nullptr;
  void* relief_context = nullptr;
};
inline thread_local constinit ThreadAccount tl_account{};
extern std::atomic<bool> g_pressure;
// Adds this thread's delta to the account; `bytes` is the charge that made it due (undone
// before LimitReached is thrown). Never throws for a release (bytes == 0). At a thread's first
// charge or release it also arranges that the thread's end adds what is pending then: a
// thread-specific key's destructor, which runs after every thread_local destructor (those that
// return cached memory included).
void flush(int64_t bytes);
void check_room(size_t bytes);
// operator new and delete with the account kept (out of line: containers grow rarely).
void* counted_new(size_t bytes);
void counted_delete(void* p, size_t bytes) noexcept;
}  // namespace detail

// Counts `bytes` about to be allocated. Inside a FailScope, throws LimitReached (and counts
// nothing) when the account is past the limit.
inline void charge(size_t bytes) {
  detail::ThreadAccount& a = detail::tl_account;
  const int64_t p = (a.pending += static_cast<int64_t>(bytes));
  if (p >= detail::kBatch || !a.flushes_at_exit) [[unlikely]]
    detail::flush(static_cast<int64_t>(bytes));
}
// Counts `bytes` given back. Never throws.
inline void release(size_t bytes) noexcept {
  detail::ThreadAccount& a = detail::tl_account;
  const int64_t p = (a.pending -= static_cast<int64_t>(bytes));
  if (p <= -detail::kBatch || !a.flushes_at_exit) [[unlikely]] detail::flush(0);
}

// What the general allocator takes for a block of `bytes`: glibc's chunk, the request and a
// header word rounded up to 16 bytes, at least 32; nothing for none. For charging blocks that
// an ordinary container allocates.
constexpr size_t block_bytes(size_t bytes) {
  if (bytes == 0) return 0;
  const size_t chunk = (bytes + sizeof(size_t) + 15) & ~size_t{15};
  return chunk < 32 ? 32 : chunk;
}

// A native about to build a buffer of `bytes` (not counted, such as a text that becomes a
// string afterwards): inside a FailScope, throws LimitReached when that much more would take
// the account past the limit. Buffers under kBatch bytes are not checked.
inline void ensure_room(size_t bytes) {
  if (bytes >= static_cast<size_t>(detail::kBatch)) [[unlikely]] detail::check_room(bytes);
}

// Whether a collection is asked for (the account passed its trigger). One relaxed load.
inline bool under_pressure() { return detail::g_pressure.load(std::memory_order_relaxed); }

// Bytes counted, this thread's delta included (flushed). For the machine and tests.
int64_t used();
// Whether the account is past the limit now (the reserve included while it is granted).
bool over_limit();
// Whether the account is past the budget now (the reserve aside).
bool past_budget();
// After a collection: sets the next trigger where the account has grown by half (at least
// 16 MiB), or halfway to the limit when that is nearer, and lowers the pressure flag; ends the
// reserve once the account is within the budget.
void note_collection();
// Whether `bytes` more fit under the limit: the budget, or the reserve's limit while it is
// granted (so that what the handler of the limit's error takes, a growth of the heap's slot
// array included, stays within the reserve). Reads the account as it stands (this thread's
// delta included) without flushing.
bool has_room_for(size_t bytes);
// Raises the pressure flag: the next collection point of any machine collects, and its
// allocation point checks the account.
inline void ask_for_collection() { detail::g_pressure.store(true, std::memory_order_relaxed); }
// Grants the reserve: called when an evaluation fails for want of memory. A reserve already
// granted stays as it is: repeated errors never raise the limit further.
void grant_reserve();

// A collection offered to code that is about to report the limit: whoever can collect a
// machine on this thread now (an engine while one of its calls runs) offers it for the
// scope's life; scopes nest, the innermost offer stands.
class ReliefScope {
 public:
  using Relieve = void (*)(void* context);
  ReliefScope(Relieve relieve, void* context) noexcept
      : saved_relieve_(detail::tl_account.relieve),
        saved_context_(detail::tl_account.relief_context) {
    detail::tl_account.relieve = relieve;
    detail::tl_account.relief_context = context;
  }
  ~ReliefScope() {
    detail::tl_account.relieve = saved_relieve_;
    detail::tl_account.relief_context = saved_context_;
  }
  ReliefScope(const ReliefScope&) = delete;
  ReliefScope& operator=(const ReliefScope&) = delete;

 private:
  Relieve saved_relieve_;
  void* saved_context_;
};

// A machine whose collection the limit paths of this thread may run while the machine runs no
// code of its own: another engine on the thread, idle, may hold garbage that would make the
// room the running one lacks. Registered for the object's life on the thread that makes it
// (a machine belongs to its thread); it may be destroyed on any thread. `collect` decides
// whether the machine is idle and has anything to collect, and says whether it collected.
class IdleCollection {
 public:
  using Collect = bool (*)(void* context);
  IdleCollection(Collect collect, void* context);
  ~IdleCollection();
  IdleCollection(const IdleCollection&) = delete;
  IdleCollection& operator=(const IdleCollection&) = delete;

 private:
  friend bool collect_idle_machines();
  Collect collect_;
  void* context_;
  uint64_t thread_;  // the registering thread's number (never reused in the process)
  IdleCollection* prev_ = nullptr;
  IdleCollection* next_ = nullptr;
};

// Offers every machine registered on this thread its collection (IdleCollection); whether any
// collected. Not re-entered: a collection that reached a limit path again offers nothing.
bool collect_idle_machines();

// Runs the collection offered on this thread, if any, and offers the idle machines of the
// thread theirs (collect_idle_machines); whether anything was offered that collected (or
// could: the offered collection is counted as one).
bool relieve();
// Whether the account is past the limit, after the offered collection (if any) has run, when
// it was: for a conversion about to fail for want of memory.
bool over_limit_after_relief();

// Makes accounted allocations past the limit throw LimitReached (allow = true) or not, for
// the scope's life; nests.
class FailScope {
 public:
  // The thread's account is found once (a thread-local's address costs a call in a loaded
  // module) and kept for the end of the scope, on the same thread.
  explicit FailScope(bool allow) noexcept
      : account_(detail::tl_account), saved_(account_.may_fail) {
    account_.may_fail = allow;
  }
  ~FailScope() { account_.may_fail = saved_; }
  FailScope(const FailScope&) = delete;
  FailScope& operator=(const FailScope&) = delete;

 private:
  detail::ThreadAccount& account_;
  bool saved_;
};

// std::allocator that keeps the account for blocks of kFrom bytes or more and takes a smaller
// one as any block is taken. With kFrom 0 (CountingAllocator) every block is on the account: for
// containers the machine grows without bound. TemporaryAllocator, for a native's temporaries
// (its texts, argument lists, work stacks), charges a block of kChargedTemporary bytes or more:
// a small call makes and drops a few small blocks, and charging them would cost it more than the
// memory they take; a large temporary is charged before it is taken. What a temporary holds off
// the account at any time is less than kChargedTemporary, as a buffer that ensure_room() does not
// check.
template <class T, size_t kFrom>
struct AccountedAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
  using value_type = T;
  template <class U>
  struct rebind {
    using other = AccountedAllocator<U, kFrom>;
  };
  AccountedAllocator() noexcept = default;
  template <class U>
  AccountedAllocator(const AccountedAllocator<U, kFrom>&) noexcept {}
  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    const size_t bytes = n * sizeof(T);
    if (bytes < kFrom) return static_cast<T*>(::operator new(bytes));
    return static_cast<T*>(detail::counted_new(bytes));
  }
  void deallocate(T* p, size_t n) noexcept {
    const size_t bytes = n * sizeof(T);
    if (bytes < kFrom) {
      ::operator delete(p);
    } else {
      detail::counted_delete(p, bytes);
    }
  }
  template <class U>
  friend bool operator==(const AccountedAllocator&, const AccountedAllocator<U, kFrom>&) noexcept {
    return true;
  }
};
inline constexpr size_t kChargedTemporary = static_cast<size_t>(detail::kBatch);
template <class T>
using CountingAllocator = AccountedAllocator<T, 0>;
template <class T>
using TemporaryAllocator = AccountedAllocator<T, kChargedTemporary>;
template <class T>
using TemporaryVector = std::vector<T, TemporaryAllocator<T>>;
using TemporaryString = std::basic_string<char, std::char_traits<char>, TemporaryAllocator<char>>;

// A base for an object made one per element or level of a native's input (the frames of a
// walk): its own memory on the account, charged before it is taken.
struct Counted {
  static void* operator new(size_t bytes) { return detail::counted_new(bytes); }
  static void operator delete(void* p, size_t bytes) noexcept { detail::counted_delete(p, bytes); }
};

// A vector and a text on the account: for what the machine keeps without bound (the interned
// names) and for the large temporaries of natives, whose every growth is charged before it is
// taken (inside a FailScope, a growth past the limit throws LimitReached instead).
template <class T>
using CountedVector = std::vector<T, CountingAllocator<T>>;
using CountedString = std::basic_string<char, std::char_traits<char>, CountingAllocator<char>>;

}  // namespace tarvolk::memory
