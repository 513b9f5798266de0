// Heap benchmarks: allocation rate, a full collection with 10^6 live objects, and building a
// 10^6-entry map one map_insert at a time (as `assoc` does: a new map object per step), which
// must scale linearly (10^6 entries in under 12x the time of 10^5). Beside each build the same
// persistent updates without the heap, the old versions freed at once or in batches of 1024
// (as a collection at the heap's smallest threshold frees them, their nodes no longer in the
// cache): the difference is the collector's share.
// Run: build/bench/bench_heap_bench [case [n [batch]]], where case is one of baseline,
// baseline-batched, set-baseline, set-baseline-batched (batch: 1024 by default), alloc, collect,
// map-int, map-string, set-int (no argument: every case at 10^5 and 10^6 with the ratios).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "core/vm/vm.h"

using namespace tarvolk;
using namespace tarvolk::vm;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Processor time of this process: on a shared machine the wall time of a long run grows with
// the other work on it, so the map builds report both and their ratios use this one.
double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Allocates n garbage strings through the collecting path.
double alloc_rate(size_t n) {
  VM vm;
  auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < n; ++i) vm.alloc_string("garbage");
  const double s = seconds_since(t0);
  std::printf("alloc_string: %zu allocations in %.3f s = %.1f ns each (%llu collections)\n", n, s,
              s * 1e9 / static_cast<double>(n),
              static_cast<unsigned long long>(vm.heap().collections()));
  return s;
}

void full_collection(size_t n) {
  VM vm;
  VMVector::Builder b;
  {
    GcInhibitScope no_gc(vm.heap());
    for (size_t i = 0; i < n; ++i) b.push_back(vm.alloc_string("live"));
  }
  const VMValue holder = VMValue::heap_ref(vm.heap().alloc_no_gc(SeqData{std::move(b).build(), SeqKind::Vector}));
  vm.stack().push_back(holder);
  auto t0 = std::chrono::steady_clock::now();
  vm.heap().collect();
  const double s = seconds_since(t0);
  std::printf("full collection: %zu live objects in %.3f s (%.1f ns per object)\n",
              vm.heap().live_count(), s, s * 1e9 / static_cast<double>(vm.heap().live_count()));
}

// One map_insert per step; the new map becomes a heap object bound to a global, so every step
// passes a collection point with the whole map live.
double build_map(size_t n, bool string_keys) {
  VM vm;
  const InternKey g = vm.interner().intern("m");
  VMMap m;
  vm.set_global(g, VMValue::heap_ref(vm.heap().alloc(VMMap(m))));
  auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  for (size_t i = 0; i < n; ++i) {
    VMValue key = string_keys ? vm.alloc_string(std::to_string(i)) : VMValue::integer(static_cast<int64_t>(i));
    if (key.is_heap_ref()) vm.stack().push_back(key);
    m = vm.map_insert(std::move(m), key, VMValue::integer(static_cast<int64_t>(i)));
    if (key.is_heap_ref()) vm.stack().pop_back();
    vm.set_global(g, VMValue::heap_ref(vm.heap().alloc(VMMap(m))));
  }
  const double s = seconds_since(t0);
  const double cpu = cpu_seconds() - c0;
  std::printf("map_insert %s keys: %zu entries in %.3f s, %.3f s processor (%llu collections)\n",
              string_keys ? "string" : "int", n, s, cpu,
              static_cast<unsigned long long>(vm.heap().collections()));
  return cpu;
}

// One set_insert per step (as `conj` on a set does), the new set a heap object bound to a
// global, like build_map.
double build_set(size_t n) {
  VM vm;
  const InternKey g = vm.interner().intern("s");
  VMSet set;
  vm.set_global(g, VMValue::heap_ref(vm.heap().alloc(VMSet(set))));
  auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  for (size_t i = 0; i < n; ++i) {
    set = std::move(set).insert(VMValue::integer(static_cast<int64_t>(i)));
    vm.set_global(g, VMValue::heap_ref(vm.heap().alloc(VMSet(set))));
  }
  const double s = seconds_since(t0);
  const double cpu = cpu_seconds() - c0;
  std::printf("set insert int members: %zu members in %.3f s, %.3f s processor (%llu collections)\n",
              n, s, cpu, static_cast<unsigned long long>(vm.heap().collections()));
  return cpu;
}

// The same persistent updates without the heap: what the map (or set) structure itself costs.
// Each version is kept by a second holder, as the heap object is, which forces path copying;
// the holders let go of their versions `batch` at a time.
template <class C>
double build_baseline(size_t n, size_t batch) {
  C c;
  std::vector<C> held;
  held.reserve(batch);
  auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  for (size_t i = 0; i < n; ++i) {
    const VMValue k = VMValue::integer(static_cast<int64_t>(i));
    if constexpr (std::is_same_v<C, VMMap>) {
      c = std::move(c).insert(k, VMValue::integer(0));
    } else {
      c = std::move(c).insert(k);
    }
    if (held.size() == batch) held.clear();
    held.push_back(c);
  }
  const double s = seconds_since(t0);
  const double cpu = cpu_seconds() - c0;
  std::printf("baseline persistent %s, no heap, old versions freed %zu at a time: %zu entries in "
              "%.3f s, %.3f s processor\n",
              std::is_same_v<C, VMMap> ? "map" : "set", batch, n, s, cpu);
  return cpu;
}
double build_map_baseline(size_t n) { return build_baseline<VMMap>(n, 1); }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {  // one case alone, e.g. for a profiler or a peak-RSS measurement
    const size_t n = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const std::string c = argv[1];
    const size_t batch = argc >= 4 ? std::strtoull(argv[3], nullptr, 10) : 1024;
    if (c == "baseline" || c == "baseline-batched") {
      build_baseline<VMMap>(n, c == "baseline" ? 1 : batch);
    } else if (c == "set-baseline" || c == "set-baseline-batched") {
      build_baseline<VMSet>(n, c == "set-baseline" ? 1 : batch);
    } else if (c == "set-int") {
      build_set(n);
    } else if (c == "alloc") {
      alloc_rate(n);
    } else if (c == "collect") {
      full_collection(n);
    } else if (c == "map-int" || c == "map-string") {
      build_map(n, c == "map-string");
    } else {
      std::fprintf(stderr, "unknown case %s\n", c.c_str());
      return 2;
    }
    return 0;
  }
  {
    const double small = build_map_baseline(100000);
    const double big = build_map_baseline(1000000);
    std::printf("  ratio 10^6 / 10^5 (processor time): %.2f\n", big / small);
  }
  alloc_rate(1000000);
  full_collection(1000000);
  for (bool strings : {false, true}) {
    const double small = build_map(100000, strings);
    const double big = build_map(1000000, strings);
    std::printf("  ratio 10^6 / 10^5 (processor time): %.2f (must stay under 12)\n", big / small);
  }
  return 0;
}
