// The bounds one evaluation of a fuzz input runs under, in one place: the evaluation fuzz
// target (tests/fuzz/eval_fuzz.cpp) takes its engines from here.
//
// Today the machine has no bound of its own on memory or running time, so the fuzzer's
// process limits stand in (-rss_limit_mb, -malloc_limit_mb, -timeout, see tests/fuzz/run.sh)
// and this keeps the rest small: inputs are short and printed texts stop early. A machine
// bound (a memory budget, a step or time limit) belongs in `bounded_engine`.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "core/vm/printer.h"
#include "embed/engine.h"

namespace tarvolk::fuzz {

// Longer inputs are rejected: they only make the same code slower to reach.
inline constexpr size_t kMaxEvalInputBytes = 4096;

// Printed texts stop at 4 MiB instead of 1 GiB, so that a value whose display explodes fails
// quickly instead of filling memory.
inline constexpr size_t kMaxEvalTextBytes = size_t{1} << 22;

// A fresh engine with the default handlers, under the bounds above.
inline embed::Engine bounded_engine() {
  vm::set_max_text_size(kMaxEvalTextBytes);
  auto e = embed::Engine::with_default_handlers();
  if (e.is_err()) {
    std::fprintf(stderr, "engine start failed: %s\n", e.error().display().c_str());
    std::abort();
  }
  return std::move(e.value());
}

}  // namespace tarvolk::fuzz
