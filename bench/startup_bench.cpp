// Start-up cost of a runtime: a new machine with the standard library loaded, and one without.
//
//   bench_startup_bench            wall time per runtime (with and without the library), best of 7
//   bench_startup_bench with N     N runtimes with the library, for profiles and instruction counts
//   bench_startup_bench bare N     N runtimes without it
//
// Measure in a build without the tests (-DTARVOLK_BUILD_TESTS=OFF): building the tests switches
// on the internal assertions.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/vm/interface.h"

using namespace tarvolk;
using namespace tarvolk::vm;

namespace {

bool make_one(bool with_library) {
  if (!with_library) {
    auto rt = std::make_unique<Runtime>();
    return rt != nullptr;
  }
  auto rt = Runtime::with_stdlib();
  if (rt.is_err()) {
    std::fprintf(stderr, "library failed: %s\n", rt.error().display().c_str());
    return false;
  }
  return true;
}

// Milliseconds per runtime, best of 7 rounds of `n`.
double best_ms(bool with_library, int n) {
  double best = 1e300;
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (!make_one(with_library)) std::exit(1);
    }
    auto t1 = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count() / n;
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) {
    const bool with_library = std::strcmp(argv[1], "with") == 0;
    const int n = std::atoi(argv[2]);
    for (int i = 0; i < n; ++i) {
      if (!make_one(with_library)) return 1;
    }
    return 0;
  }
  std::printf("runtime with library:    %.4f ms\n", best_ms(true, 200));
  std::printf("runtime without library: %.4f ms\n", best_ms(false, 200));
  return 0;
}
