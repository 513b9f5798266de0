// Fuzz target: evaluation of a program text on a fresh engine with the standard library and
// the default handlers, and the display of its value. libFuzzer mutates the texts with
// tests/fuzz/eval_mutator.cpp (generated forms spliced in) in the fuzz build (TARVOLK_FUZZ);
// with tests/fuzz/replay_main.cpp the test builds replay tests/fuzz/regress/eval/.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tests/fuzz/eval_bounds.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > tarvolk::fuzz::kMaxEvalInputBytes) return -1;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarvolk::embed::Engine engine = tarvolk::fuzz::bounded_engine();
  auto r = engine.eval(text);
  if (r.is_ok()) {
    (void)r.value().display_within(tarvolk::fuzz::kMaxEvalTextBytes);
  } else {
    (void)r.error().display();
  }
  return 0;
}
