// Helpers shared by the benchmarks that run source text through a Runtime: an evaluation that
// must give an integer, and best-of-5 wall time.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "core/vm/interface.h"

namespace tarvolk::bench {

// The integer value of `src`; ends the process with a message when it fails or is no integer.
inline int64_t eval_int(vm::Runtime& rt, const std::string& src) {
  auto r = rt.eval_str(src);
  if (r.is_err() || !r.value().is_int()) {
    std::fprintf(stderr, "evaluation failed: %s\n", src.c_str());
    std::exit(1);
  }
  return r.value().int_value();
}

// The text of the file `name` beside this header (the programs that benchmarks share with
// their Python counterparts); ends the process with a message when it cannot be read.
inline std::string read_source(const std::string& name) {
  std::string path = __FILE__;
  path = path.substr(0, path.find_last_of('/') + 1) + name;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", path.c_str());
    std::exit(1);
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The best of five runs of `run`, in milliseconds.
template <class F>
double best_ms(F run) {
  double best = 1e300;
  for (int i = 0; i < 5; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    run();
    auto t1 = std::chrono::steady_clock::now();
    double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    if (ms < best) best = ms;
  }
  return best;
}

}  // namespace tarvolk::bench
