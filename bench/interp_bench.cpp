// Interpreter micro-benchmarks on hand-built prototypes: recursive fib (calls and returns of a
// single-clause closure, Int arithmetic) and a counting loop (locals, compare, jumps).
//
//   bench_interp_bench              wall time of fib(30) and a 10^7-step loop, best of 5
//   bench_interp_bench fib N        one fib(N), for instruction counts:
//   bench_interp_bench loop N       one N-step loop
//
// Instructions per fib call: run `valgrind --tool=callgrind` for fib 20 and fib 25 and divide
// the difference of the totals by the difference of the call counts (2 fib(n+1) - 1 calls);
// the same with two loop lengths gives instructions per loop step.
// Measure in a build without the tests (-DTARVOLK_BUILD_TESTS=OFF, as `make bench` does):
// building the tests switches on the internal assertions, which cost a few percent.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/vm/opcode.h"
#include "core/vm/vm.h"
#include "tests/cpp/interp/asm.h"

using namespace tarvolk;
using namespace tarvolk::vm;
using tarvolk::vm::testing::Asm;

namespace {

// (defn fib [n] (if (< n 2) n (+ (fib (- n 1)) (fib (- n 2))))), fib read through its slot.
uint32_t build_fib(VM& vm) {
  const InternKey name = vm.interner().intern("fib");
  vm.set_global(name, VMValue());
  const uint32_t slot = *vm.global_slot(name);
  Asm f(vm);
  f.arity(1).name("fib");
  f.local(0).i(2).op(OpCode::Lt);
  const size_t to_rec = f.jump(OpCode::JumpIfFalse);
  f.local(0).ret();
  f.bind(to_rec);
  f.local(0).i(1).op(OpCode::Sub).opx(OpCode::GetGlobalSlot, static_cast<uint16_t>(slot)).call(1);
  f.local(0).i(2).op(OpCode::Sub).opx(OpCode::GetGlobalSlot, static_cast<uint16_t>(slot)).call(1);
  f.op(OpCode::Add).ret();
  const uint32_t fib = f.add();
  // Top level: (def fib (fn ...)) then (fib n) with n in local 0.
  Asm top(vm);
  top.arity(1);
  top.closure(fib).def("fib");
  top.local(0).global("fib").call(1).ret();
  return top.add();
}

// (loop [i 0] (if (< i n) (recur (+ i 1)) i)) with n in local 0, i in local 1.
uint32_t build_loop(VM& vm) {
  Asm a(vm);
  a.arity(1).locals(2);
  a.i(0).op(OpCode::SetLocal, 1);
  const size_t head = a.here();
  a.local(1).local(0).op(OpCode::Lt);
  const size_t out = a.jump(OpCode::JumpIfFalse);
  a.local(1).i(1).op(OpCode::Add).op(OpCode::SetLocal, 1);
  a.jump_to(OpCode::Jump, head);
  a.bind(out);
  a.local(1).ret();
  return a.add();
}

int64_t run(VM& vm, uint32_t proto, int64_t n) {
  const VMValue arg = VMValue::integer(n);
  auto r = vm.run(proto, std::span<const VMValue>(&arg, 1));
  if (!r) {
    std::fprintf(stderr, "error: %s\n", r.error().display().c_str());
    std::exit(1);
  }
  return r->int_value();
}

template <class F>
double best_of_5(F f) {
  double best = 1e30;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    const auto t1 = std::chrono::steady_clock::now();
    const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  VM vm;
  const uint32_t fib = build_fib(vm);
  const uint32_t loop = build_loop(vm);
  if (argc == 3) {
    const int64_t n = std::atoll(argv[2]);
    const int64_t r = std::strcmp(argv[1], "fib") == 0 ? run(vm, fib, n) : run(vm, loop, n);
    std::printf("%lld\n", static_cast<long long>(r));
    return 0;
  }
  int64_t r = 0;
  const double fib_ms = best_of_5([&] { r = run(vm, fib, 30); });
  std::printf("fib(30) = %lld: %.1f ms\n", static_cast<long long>(r), fib_ms);
  const double loop_ms = best_of_5([&] { r = run(vm, loop, 10000000); });
  std::printf("loop 10^7 = %lld: %.1f ms\n", static_cast<long long>(r), loop_ms);
  return 0;
}
