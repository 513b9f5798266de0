// Effects end to end through the Runtime (no standard library): a loop that performs an
// operation whose handler clause resumes at once, the same loop without the perform, and a
// generator whose 10^6 yielded values a handler clause sums into an atom.
//
//   bench_effects_bench                 ns per perform + resume round trip (loop time minus
//                                       the empty loop's, per iteration) and the generator's
//                                       wall time, best of 5
//   bench_effects_bench trip N          one N-iteration perform loop, for instruction counts
//   bench_effects_bench empty N         the same loop without the perform
//   bench_effects_bench gen N           one generator of N values
//
// Instructions per round trip: run `valgrind --tool=callgrind` for `trip` with two values of
// N and divide the difference of the totals by the difference of the N.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_util.h"
#include "core/vm/interface.h"

using namespace tarvolk;
using namespace tarvolk::vm;

namespace {


using tarvolk::bench::best_ms;
using tarvolk::bench::eval_int;

std::string call(const char* fn, long n) {
  return std::string("(") + fn + " " + std::to_string(n) + ")";
}

}  // namespace

int main(int argc, char** argv) {
  Runtime rt;
  eval_int(rt, "(do " + tarvolk::bench::read_source("effects_bench.tvk") + "\n0)");
  if (argc == 3) {
    const long n = std::atol(argv[2]);
    const char* fn = std::strcmp(argv[1], "trip") == 0    ? "perform-loop"
                     : std::strcmp(argv[1], "empty") == 0 ? "empty-loop"
                     : std::strcmp(argv[1], "gen") == 0   ? "sum-generated"
                                                          : nullptr;
    if (fn == nullptr) {
      std::fprintf(stderr, "usage: %s [trip|empty|gen N]\n", argv[0]);
      return 2;
    }
    std::printf("%lld\n", static_cast<long long>(eval_int(rt, call(fn, n))));
    return 0;
  }
  constexpr long kN = 1000000;
  const std::string trip = call("perform-loop", kN), empty = call("empty-loop", kN),
                    gen = call("sum-generated", kN);
  int64_t sum = 0;
  const double trip_ms = best_ms([&] { eval_int(rt, trip); });
  const double empty_ms = best_ms([&] { eval_int(rt, empty); });
  const double gen_ms = best_ms([&] { sum = eval_int(rt, gen); });
  std::printf("perform + resume: %.1f ns per round trip (loop %.1f ms, empty loop %.1f ms)\n",
              (trip_ms - empty_ms) * 1e6 / kN, trip_ms, empty_ms);
  std::printf("generator of 10^6 values, sum %lld: %.1f ms\n", static_cast<long long>(sum),
              gen_ms);
  return 0;
}
