// Compiled code end to end: source read, compiled and run through the Runtime (no standard
// library). Recursive fib (defn, calls through the global slot, Int arithmetic) and a
// loop/recur sum (locals, compare, backward jumps).
//
//   bench_functions_bench              wall time of fib(30) and a 10^7-step loop/recur sum,
//                                      best of 5
//   bench_functions_bench fib N        one fib(N), for instruction counts
//   bench_functions_bench loop N       one N-step loop
//
// Instructions per fib call: run `valgrind --tool=callgrind` for fib 20 and fib 25 and divide
// the difference of the totals by the difference of the call counts (fib(n) makes
// 2 fib(n+1) - 1 calls); the same with two loop lengths gives instructions per loop step.
// Measure in a build without the tests (-DTARVOLK_BUILD_TESTS=OFF, as `make bench` does):
// building the tests switches on the internal assertions, which cost a few percent.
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

constexpr const char* kFib = "(defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2)))))";

std::string loop_src(long n) {
  return "(loop [i 0 acc 0] (if (< i " + std::to_string(n) +
         ") (recur (+ i 1) (+ acc i)) acc))";
}

using tarvolk::bench::best_ms;
using tarvolk::bench::eval_int;

}  // namespace

int main(int argc, char** argv) {
  Runtime rt;
  eval_int(rt, "(do " + std::string(kFib) + " 0)");
  if (argc == 3 && std::strcmp(argv[1], "fib") == 0) {
    std::printf("%lld\n", static_cast<long long>(
                              eval_int(rt, "(fib " + std::string(argv[2]) + ")")));
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "loop") == 0) {
    std::printf("%lld\n",
                static_cast<long long>(eval_int(rt, loop_src(std::atol(argv[2])))));
    return 0;
  }
  int64_t fib = 0, sum = 0;
  double fib_ms = best_ms([&] { fib = eval_int(rt, "(fib 30)"); });
  const std::string loop = loop_src(10000000);
  double loop_ms = best_ms([&] { sum = eval_int(rt, loop); });
  std::printf("fib(30) = %lld: %.1f ms\n", static_cast<long long>(fib), fib_ms);
  std::printf("loop/recur sum to 10^7 = %lld: %.1f ms\n", static_cast<long long>(sum), loop_ms);
  return 0;
}
