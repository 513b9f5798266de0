// Heap benchmarks: allocation rate, a full collection with 10^6 live objects, and building a
// 10^6-entry map one map_insert at a time (as `assoc` does: a new map object per step), which
// must scale linearly (10^6 entries in under 12x the time of 10^5).
// Run: build/bench/bench_heap_bench [case [n]], where case is one of baseline, alloc, collect,
// map-int, map-string (no argument: every case at 10^5 and 10^6 with the ratios).
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <string>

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

// The same persistent updates without the heap: what the map structure itself costs.
double build_map_baseline(size_t n) {
  VMMap m, keep;
  auto t0 = std::chrono::steady_clock::now();
  const double c0 = cpu_seconds();
  for (size_t i = 0; i < n; ++i) {
    m = std::move(m).insert(VMValue::integer(static_cast<int64_t>(i)), VMValue::integer(0));
    keep = m;  // a second holder, as the heap object is, forces path copying
  }
  const double s = seconds_since(t0);
  const double cpu = cpu_seconds() - c0;
  std::printf("baseline persistent map, no heap: %zu entries in %.3f s, %.3f s processor\n", n, s,
              cpu);
  return cpu;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2) {  // one case alone, e.g. for a profiler or a peak-RSS measurement
    const size_t n = argc >= 3 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
    const std::string c = argv[1];
    if (c == "baseline") {
      build_map_baseline(n);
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
