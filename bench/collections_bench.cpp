// Micro-benchmarks of the persistent vector and hash map at 10^6 elements: building (persistent
// and in-place), lookup, iteration, and a first/rest walk of the vector. Keys are 16-byte
// machine-style values hashed with SipHash.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "core/support/persistent_hash_map.h"
#include "core/support/persistent_vector.h"
#include "core/support/siphash.h"

namespace tarvolk {
namespace {

// Each benchmark builds or walks a structure of kN elements and reports items processed as
// iterations times kN, so the rates it shows are per element. The shared fixtures big_map and
// big_vec are built once, on first use, through their builders and are only read afterwards;
// benchmarks that change a structure copy the fixture handle first and assign each new version to
// the copy. Random index orders are drawn before the timed loop from fixed seeds, so every run
// sees the same access sequence and drawing them is not timed.
constexpr int64_t kN = 1000000;

// A 16-byte trivially copyable value, as the machine's map keys are.
struct Key16 {
  // tag is 2 for every key that key() makes, so only payload tells keys apart and all variation in
  // the hash comes from it.
  uint64_t tag, payload;
  // The defaulted equality compares both fields; std::equal_to in the Map alias calls it.
  bool operator==(const Key16&) const = default;
};
// Both words go into the SipHasher13 state in tag, payload order; changing that order changes
// every hash and so the shape of the map being measured.
struct Hash16 {
  uint64_t operator()(const Key16& k) const {
    SipHasher13 h;
    h.write_u64(k.tag);
    h.write_u64(k.payload);
    return h.finish();
  }
};
using Map = PersistentHashMap<Key16, Key16, Hash16, std::equal_to<Key16>>;
using Vec = PersistentVector<Key16>;

// i is cast to unsigned, so key(-i) in big_map has payload 2^64 - i for i > 0 (key(-3) has 2^64 -
// 3), and key(0) for i = 0.
Key16 key(int64_t i) { return Key16{2, static_cast<uint64_t>(i)}; }

const Map& big_map() {
  // A function-local static is built on the first call only; each benchmark calls this before its
  // timed loop, so the build never lands inside a measurement.
  static const Map m = [] {
    Map::Builder b;
    // Values are key(-i), so BM_MapLookupHit adds payloads near 2^64 that wrap modulo 2^64; only
    // the sum's use matters, not its value.
    for (int64_t i = 0; i < kN; ++i) b.insert(key(i), key(-i));
    return std::move(b).build();
  }();
  return m;
}
const Vec& big_vec() {
  static const Vec v = [] {
    Vec::Builder b;
    for (int64_t i = 0; i < kN; ++i) b.push_back(key(i));
    return std::move(b).build();
  }();
  return v;
}

// ---- map ---------------------------------------------------------------------------------
void BM_MapInsertPersistent(benchmark::State& state) {
  for (auto _ : state) {
    Map m;
    // The lvalue insert keeps the old version alive in m until the assignment, so each step pays
    // for a fresh persistent version.
    for (int64_t i = 0; i < kN; ++i) m = m.insert(key(i), key(i));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_MapInsertPersistent)->Unit(benchmark::kMillisecond);

void BM_MapInsertRvalue(benchmark::State& state) {
  for (auto _ : state) {
    Map m;
    // Moving m into insert hands over the only reference, the in-place path this file measures
    // against the persistent one.
    for (int64_t i = 0; i < kN; ++i) m = std::move(m).insert(key(i), key(i));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_MapInsertRvalue)->Unit(benchmark::kMillisecond);

void BM_MapLookupHit(benchmark::State& state) {
  const Map& m = big_map();
  std::vector<int64_t> order(kN);
  std::mt19937_64 rng(1);
  // Indices lie in [0, kN), the keys big_map holds, so the find in the loop always hits and its
  // result can be dereferenced.
  for (auto& x : order) x = static_cast<int64_t>(rng() % kN);
  for (auto _ : state) {
    uint64_t sum = 0;
    for (int64_t i : order) sum += m.find(key(i))->payload;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_MapLookupHit)->Unit(benchmark::kMillisecond);

void BM_MapLookupMiss(benchmark::State& state) {
  const Map& m = big_map();
  for (auto _ : state) {
    uint64_t found = 0;
    // Keys kN to 2kN - 1 were never inserted, so every contains is a miss and found stays 0.
    for (int64_t i = 0; i < kN; ++i) found += m.contains(key(kN + i));
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_MapLookupMiss)->Unit(benchmark::kMillisecond);

void BM_MapIterate(benchmark::State& state) {
  const Map& m = big_map();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const auto& e : m) sum += e.second.payload;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_MapIterate)->Unit(benchmark::kMillisecond);

void BM_MapForEach(benchmark::State& state) {
  const Map& m = big_map();
  for (auto _ : state) {
    uint64_t sum = 0;
    // Same sum as BM_MapIterate, reached through a callback instead of the iterator, so the two
    // times compare the two walking styles.
    m.for_each([&](const Key16&, const Key16& v) { sum += v.payload; });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_MapForEach)->Unit(benchmark::kMillisecond);

void BM_MapErasePersistent(benchmark::State& state) {
  for (auto _ : state) {
    // Copies the fixture handle; after erasing all kN keys m is empty while the shared big_map
    // keeps its kN entries.
    Map m = big_map();
    for (int64_t i = 0; i < kN; ++i) m = m.erase(key(i));
    benchmark::DoNotOptimize(m.size());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_MapErasePersistent)->Unit(benchmark::kMillisecond);

// ---- vector ------------------------------------------------------------------------------
void BM_VecPushPersistent(benchmark::State& state) {
  for (auto _ : state) {
    Vec v;
    for (int64_t i = 0; i < kN; ++i) v = v.push_back(key(i));
    benchmark::DoNotOptimize(v.size());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_VecPushPersistent)->Unit(benchmark::kMillisecond);

void BM_VecPushRvalue(benchmark::State& state) {
  for (auto _ : state) {
    Vec v;
    for (int64_t i = 0; i < kN; ++i) v = std::move(v).push_back(key(i));
    benchmark::DoNotOptimize(v.size());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_VecPushRvalue)->Unit(benchmark::kMillisecond);

void BM_VecIndexRandom(benchmark::State& state) {
  const Vec& v = big_vec();
  std::vector<size_t> order(kN);
  std::mt19937_64 rng(2);
  for (auto& x : order) x = rng() % kN;
  for (auto _ : state) {
    uint64_t sum = 0;
    // order may repeat indices; each v[i] still counts as one item in the rate.
    for (size_t i : order) sum += v[i].payload;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_VecIndexRandom)->Unit(benchmark::kMillisecond);

void BM_VecIterate(benchmark::State& state) {
  const Vec& v = big_vec();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (const Key16& x : v) sum += x.payload;
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_VecIterate)->Unit(benchmark::kMillisecond);

void BM_VecSetPersistent(benchmark::State& state) {
  const Vec& base = big_vec();
  std::vector<size_t> order(kN);
  std::mt19937_64 rng(3);
  for (auto& x : order) x = rng() % kN;
  for (auto _ : state) {
    // A fresh copy each pass, so every timed pass starts from the unchanged fixture rather than
    // the previous pass's result.
    Vec v = base;
    // Repeated indices in order still produce a new version on each set.
    for (size_t i : order) v = v.set(i, key(0));
    benchmark::DoNotOptimize(v.size());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_VecSetPersistent)->Unit(benchmark::kMillisecond);

void BM_VecPopPersistent(benchmark::State& state) {
  for (auto _ : state) {
    Vec v = big_vec();
    while (!v.empty()) v = v.pop_back();
    benchmark::DoNotOptimize(v.size());
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_VecPopPersistent)->Unit(benchmark::kMillisecond);

// A walk front to back with first/rest, the way list code does it: each step a new version.
void BM_VecDropFrontWalk(benchmark::State& state) {
  for (auto _ : state) {
    Vec v = big_vec();
    uint64_t sum = 0;
    while (!v.empty()) {
      sum += v[0].payload;
      // next is made while v still holds the old version, and only then replaces it, so drop_front
      // reads a live vector.
      Vec next = v.drop_front(1);
      v = std::move(next);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kN);
}
BENCHMARK(BM_VecDropFrontWalk)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tarvolk

BENCHMARK_MAIN();
