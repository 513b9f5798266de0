// The memory budget from the process's limits, and the shared side of the account.
// Tested by tests/cpp/support/memory_budget_test.cpp.
#include "core/support/memory_budget.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <mutex>

namespace tarvolk::memory {

// =============================================================================================
// The budget
// =============================================================================================

uint64_t budget_from(const Limits& limits) {
  uint64_t smallest = std::numeric_limits<uint64_t>::max();
  for (const std::optional<uint64_t>& l : {limits.physical, limits.cgroup, limits.address_space}) {
    if (l && *l > 0) smallest = std::min(smallest, *l);
  }
  if (smallest == std::numeric_limits<uint64_t>::max()) return smallest;
  return smallest / 2;
}

CgroupPaths parse_proc_cgroup(std::string_view text) {
  CgroupPaths out;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    // hierarchy-id ":" controllers ":" path (the path may itself hold colons)
    const size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, c1);
    const std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    const std::string path(line.substr(c2 + 1));
    if (id == "0" && controllers.empty()) {
      out.v2 = path;
      continue;
    }
    for (std::string_view rest = controllers; !rest.empty();) {
      const size_t comma = rest.find(',');
      if (rest.substr(0, comma) == "memory") {
        out.v1 = path;
        break;
      }
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

std::optional<uint64_t> parse_limit_file(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

namespace {

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

// The smallest limit in `file` of the cgroup at `path` under `root` and of its ancestors.
std::optional<uint64_t> tightest_limit(const std::string& root, std::string path,
                                       const char* file) {
  std::optional<uint64_t> best;
  for (;;) {
    if (auto text = read_small_file(root + path + (path.ends_with('/') ? "" : "/") + file)) {
      if (auto v = parse_limit_file(*text)) best = best ? std::min(*best, *v) : *v;
    }
    if (path.empty() || path == "/") break;
    const size_t slash = path.find_last_of('/');
    path = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
  }
  return best;
}

std::optional<uint64_t> cgroup_limit() {
  const std::optional<std::string> text = read_small_file("/proc/self/cgroup");
  if (!text) return std::nullopt;
  const CgroupPaths paths = parse_proc_cgroup(*text);
  std::optional<uint64_t> best;
  auto take = [&](std::optional<uint64_t> v) {
    if (v) best = best ? std::min(*best, *v) : *v;
  };
  if (paths.v2) {
    take(tightest_limit("/sys/fs/cgroup", *paths.v2, "memory.max"));
    take(tightest_limit("/sys/fs/cgroup/unified", *paths.v2, "memory.max"));
  }
  if (paths.v1) take(tightest_limit("/sys/fs/cgroup/memory", *paths.v1, "memory.limit_in_bytes"));
  return best;
}

}  // namespace

Limits read_process_limits() {
  Limits l;
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages > 0 && page_size > 0) {
    l.physical = static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size);
  }
  l.cgroup = cgroup_limit();
  rlimit as{};
  if (getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) {
    l.address_space = static_cast<uint64_t>(as.rlim_cur);
  }
  return l;
}

// =============================================================================================
// The account
// =============================================================================================

namespace {

constexpr int64_t kNoLimit = std::numeric_limits<int64_t>::max();
// The least growth of the account between two collections that it asks for (note_collection).
constexpr int64_t kMinGrowth = int64_t{16} << 20;

int64_t clamp_to_int(uint64_t v) {
  return v > static_cast<uint64_t>(kNoLimit) ? kNoLimit : static_cast<int64_t>(v);
}

std::atomic<int64_t> g_used{0};
std::atomic<int64_t> g_limit{0};    // the budget; 0 until first read
std::atomic<int64_t> g_trigger{0};  // a flush past it raises the pressure flag
std::atomic<int64_t> g_reserve{0};  // the limit while the reserve is granted; 0: not granted
std::once_flag g_budget_once;

int64_t limit() {
  int64_t b = g_limit.load(std::memory_order_relaxed);
  if (b != 0) [[likely]] return b;
  std::call_once(g_budget_once, [] {
    const int64_t read = clamp_to_int(budget_from(read_process_limits()));
    int64_t expected = 0;
    if (g_limit.compare_exchange_strong(expected, read)) g_trigger.store(read / 2);
  });
  return g_limit.load(std::memory_order_relaxed);
}

// The limit, or the reserve's while it is granted.
int64_t limit_now() {
  const int64_t r = g_reserve.load(std::memory_order_relaxed);
  return r != 0 ? r : limit();
}

// Adds this thread's delta to the account; growth past the trigger asks for a collection,
// whoever flushes (a charge, or a reader of the account).
int64_t flush_pending() {
  const int64_t delta = detail::tl_account.pending;
  detail::tl_account.pending = 0;
  const int64_t used = g_used.fetch_add(delta, std::memory_order_relaxed) + delta;
  if (delta > 0) {
    limit();  // read once, which also sets the first trigger
    if (used > g_trigger.load(std::memory_order_relaxed)) {
      detail::g_pressure.store(true, std::memory_order_relaxed);
    }
  }
  return used;
}

// The end of a thread that has charged or released: adds its delta. A later release on the way
// out (another key's destructor) arranges this again, and the thread's end runs it again.
void flush_at_thread_end(void*) {
  flush_pending();
  detail::tl_account.flushes_at_exit = false;
}

// Arranges flush_at_thread_end for this thread. glibc runs the destructors of thread-specific
// keys after those of thread_local objects, so the memory that they give back is counted. When
// the key cannot be had (never expected), the thread's last delta is lost, as before.
void arrange_flush_at_thread_end() noexcept {
  static pthread_key_t key;
  static const bool made = pthread_key_create(&key, flush_at_thread_end) == 0;
  if (made) pthread_setspecific(key, &key);  // any value but null
  detail::tl_account.flushes_at_exit = true;
}

}  // namespace

std::atomic<bool> detail::g_pressure{false};

void detail::flush(int64_t bytes) {
  if (!tl_account.flushes_at_exit) [[unlikely]] arrange_flush_at_thread_end();
  const int64_t used = flush_pending();
  if (bytes == 0) return;
  if (tl_account.may_fail && used > limit_now()) {
    g_used.fetch_sub(bytes, std::memory_order_relaxed);
    throw LimitReached();
  }
}

void detail::check_room(size_t bytes) {
  if (!tl_account.may_fail) return;
  const int64_t used = flush_pending();
  if (bytes > static_cast<size_t>(kNoLimit) || used > limit_now() - static_cast<int64_t>(bytes)) {
    throw LimitReached();
  }
}

void* detail::counted_new(size_t bytes) {
  charge(bytes);
  try {
    return ::operator new(bytes);
  } catch (...) {
    release(bytes);
    throw;
  }
}

void detail::counted_delete(void* p, size_t bytes) noexcept {
  ::operator delete(p);
  release(bytes);
}

uint64_t budget() { return static_cast<uint64_t>(limit()); }

std::string limit_text() {
  return "memory limit reached: " + std::to_string(budget() >> 20) + " MiB";
}

void set_budget_for_testing(uint64_t bytes) {
  limit();  // the process's own budget is read first, so it cannot replace this one later
  const int64_t b = bytes == 0 ? clamp_to_int(budget_from(read_process_limits()))
                               : clamp_to_int(bytes);
  g_limit.store(b);
  g_reserve.store(0);
  note_collection();
}

int64_t used() { return flush_pending(); }

bool over_limit() { return flush_pending() > limit_now(); }

bool past_budget() { return flush_pending() > limit(); }

void note_collection() {
  const int64_t used = flush_pending();
  const int64_t b = limit();
  if (used <= b) g_reserve.store(0, std::memory_order_relaxed);
  const int64_t lim = limit_now();
  if (used >= lim) {
    g_trigger.store(used, std::memory_order_relaxed);
    detail::g_pressure.store(true, std::memory_order_relaxed);
    return;
  }
  // The next collection once the account has grown by half of what it holds now (at least
  // kMinGrowth), and at the latest halfway to the limit: collections come as often as the
  // memory of the garbage asks, whatever the number of objects it is made of (a map's discarded
  // versions are few objects and many nodes).
  const int64_t growth = std::max(used / 2, kMinGrowth);
  g_trigger.store(used + std::min(growth, (lim - used) / 2), std::memory_order_relaxed);
  detail::g_pressure.store(false, std::memory_order_relaxed);
}

// =============================================================================================
// Idle machines
// =============================================================================================

namespace {

// The registrations of every thread, in one list: they are made and dropped rarely (an engine's
// life), may be dropped on another thread than their own, and are walked only by a limit path.
std::mutex g_idle_mutex;
IdleCollection* g_idle_head = nullptr;

// A number for this thread that no other thread of the process ever gets (a thread's id may be
// reused once it has ended, while a registration of it still waits to be dropped).
uint64_t thread_number() {
  static std::atomic<uint64_t> next{1};
  thread_local const uint64_t mine = next.fetch_add(1, std::memory_order_relaxed);
  return mine;
}

thread_local bool tl_collecting_idle = false;

}  // namespace

IdleCollection::IdleCollection(Collect collect, void* context)
    : collect_(collect), context_(context), thread_(thread_number()) {
  const std::lock_guard<std::mutex> lock(g_idle_mutex);
  next_ = g_idle_head;
  if (next_ != nullptr) next_->prev_ = this;
  g_idle_head = this;
}

IdleCollection::~IdleCollection() {
  const std::lock_guard<std::mutex> lock(g_idle_mutex);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    g_idle_head = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
}

bool collect_idle_machines() {
  if (tl_collecting_idle) return false;
  struct Collecting {
    Collecting() { tl_collecting_idle = true; }
    ~Collecting() { tl_collecting_idle = false; }
  } collecting;
  // Held while the machines collect: a registration of this thread is dropped only on this
  // thread while it lives, but one of an ended thread may be dropped on any thread, and the
  // list must stay whole meanwhile. A collection takes no lock of its own.
  const std::lock_guard<std::mutex> lock(g_idle_mutex);
  const uint64_t mine = thread_number();
  bool collected = false;
  for (IdleCollection* r = g_idle_head; r != nullptr; r = r->next_) {
    if (r->thread_ == mine && r->collect_(r->context_)) collected = true;
  }
  return collected;
}

bool relieve() {
  bool offered = false;
  if (detail::tl_account.relieve != nullptr) {
    detail::tl_account.relieve(detail::tl_account.relief_context);
    offered = true;
  }
  return collect_idle_machines() || offered;
}

bool over_limit_after_relief() { return over_limit() && (!relieve() || over_limit()); }

bool has_room_for(size_t bytes) {
  const int64_t used = g_used.load(std::memory_order_relaxed) + detail::tl_account.pending;
  return bytes <= static_cast<size_t>(kNoLimit) &&
         used <= limit_now() - static_cast<int64_t>(bytes);
}

void grant_reserve() {
  // Once, until a collection ends it: an error caught and met again while what is live still
  // fills the budget finds the same limit, so the account cannot grow past it step by step.
  if (g_reserve.load(std::memory_order_relaxed) != 0) return;
  // A sixteenth of the budget above the account or the budget, whichever is higher: a charge
  // may have passed the budget by more than that (a heap's slot array doubling).
  const int64_t b = limit();
  const int64_t base = std::max(b, flush_pending());
  g_reserve.store(base > kNoLimit - b / 16 ? kNoLimit : base + b / 16, std::memory_order_relaxed);
}

}  // namespace tarvolk::memory
