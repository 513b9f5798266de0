// Seeded hostile-program runs: programs from tests/fuzz/program_gen.cpp run through engines
// with the standard library. Any crash, hang, sanitizer report or assertion names the seed and
// case so that `--replay` repeats it. ctest runs a short seeded batch (tests/fuzz/CMakeLists
// part of the top-level build); longer runs take --seconds. The corpus of valid texts comes
// from `python3 tests/fuzz/fuzz_corpus.py > FILE`. A hang report needs a look: a mutated loop
// may legitimately never end.
//
//   fuzz_programs [--seed N] [--cases N] [--seconds S] [--batch N] [--corpus FILE]
//                 [--replay SEED CASE] [--print SEED CASE] [--timeout S] [--verbose]
//                 [--shallow]  (no deep data or bottomless recursion: for GC-stress builds)
//                 [--memory-mb N]  (address-space cap without sanitizers; default 4096)
//   fuzz_programs --file PROGRAM... (each file evaluated in turn on one engine, timed)
//   fuzz_programs --lines FILE (each line of the file evaluated as a program of its own)
//
// Cases are grouped in batches that share one engine (so definitions of one case meet the
// next); case i of a run with seed s is made from its own seed (s, i), and `--replay s i`
// repeats the batch that holds case i up to and including it (same binary, same --corpus,
// --batch and --shallow).
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/vm/agent.h"
#include "core/vm/printer.h"
#include "embed/edn.h"
#include "embed/engine.h"
#include "tests/fuzz/program_gen.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TVK_FUZZ_HAVE_SANITIZER 1
#endif

namespace {

using tarvolk::embed::Engine;
using tarvolk::fuzz::load_corpus;
using tarvolk::fuzz::make_case;

// ---------------------------------------------------------------------------------------------
// What is running now, for the death reports. Written before each case; read only by the
// signal, death-callback and watchdog paths.

char g_program[1 << 16];
std::atomic<uint64_t> g_seed{0};
std::atomic<uint64_t> g_case{0};
std::atomic<uint64_t> g_started_ns{0};
std::atomic<bool> g_in_case{false};

void write_all(int fd, const char* s, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<size_t>(w);
  }
}

void write_str(const char* s) { write_all(2, s, std::strlen(s)); }

void write_u64(uint64_t v) {
  char buf[24];
  int i = 23;
  buf[i] = '\0';
  do {
    buf[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  write_str(buf + i);
}

void report_current(const char* what) {
  write_str("\n=== FUZZ FAILURE: ");
  write_str(what);
  write_str(" seed=");
  write_u64(g_seed.load());
  write_str(" case=");
  write_u64(g_case.load());
  write_str("\n--- program ---\n");
  write_all(2, g_program, strnlen(g_program, sizeof g_program));
  write_str("\n--- end ---\n");
}

void on_signal(int sig) {
  report_current(sig == SIGSEGV ? "SIGSEGV" : sig == SIGABRT ? "SIGABRT" : "signal");
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

#ifdef TVK_FUZZ_HAVE_SANITIZER
void on_sanitizer_death() { report_current("sanitizer"); }
#endif

uint64_t now_ns() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// ---------------------------------------------------------------------------------------------
// The runner.

struct Options {
  uint64_t seed = 1;
  uint64_t cases = 1000;
  double seconds = 0;
  uint64_t batch = 25;
  double timeout = 20;
  std::string corpus_file;
  std::vector<std::string> files;
  bool by_line = false;
  std::optional<uint64_t> replay_case;
  bool print_only = false;
  bool verbose = false;
  bool shallow = false;
  uint64_t memory_mb = 4096;
};

void set_current(uint64_t seed, uint64_t index, const std::string& program) {
  const size_t n = std::min(program.size(), sizeof g_program - 1);
  std::memcpy(g_program, program.data(), n);
  g_program[n] = '\0';
  g_seed = seed;
  g_case = index;
}

// Runs one case on `engine`; the outcome is ignored, only a crash or hang counts. Half the
// texts also go through the host-data reader, some through agent evaluation.
void run_case(Engine& engine, tarvolk::vm::AgentJournal& journal, const std::string& program,
              uint64_t index, bool verbose) {
  g_started_ns = now_ns();
  g_in_case = true;
  if (index % 7 == 3) {
    auto r = engine.eval_agent_text(program, journal);
    if (verbose) std::fprintf(stderr, "[%llu] %s\n", static_cast<unsigned long long>(index),
                              r.is_ok() ? r.value().c_str() : r.error().display().c_str());
  } else {
    auto r = engine.eval(program);
    std::string shown = r.is_ok() ? r.value().display_within(size_t{1} << 22).value_or("<long>")
                                  : r.error().display();
    if (verbose) {
      std::fprintf(stderr, "[%llu] %.300s\n", static_cast<unsigned long long>(index),
                   shown.c_str());
    }
  }
  if (index % 2 == 0) {
    auto e = tarvolk::embed::edn::parse(program);
    if (e.is_ok()) (void)e.value().display();
  }
  g_in_case = false;
}

void watchdog(double timeout) {
  const uint64_t limit = static_cast<uint64_t>(timeout * 1e9);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (g_in_case && now_ns() - g_started_ns.load() > limit) {
      report_current("HANG");
      std::_Exit(3);
    }
  }
}

Engine new_engine() {
  auto e = Engine::with_default_handlers();
  if (e.is_err()) {
    std::fprintf(stderr, "engine start failed: %s\n", e.error().display().c_str());
    std::exit(1);
  }
  return std::move(e.value());
}

int parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value after %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--seed") {
      o.seed = std::strtoull(next(), nullptr, 10);
    } else if (a == "--cases") {
      o.cases = std::strtoull(next(), nullptr, 10);
    } else if (a == "--seconds") {
      o.seconds = std::strtod(next(), nullptr);
    } else if (a == "--batch") {
      o.batch = std::max<uint64_t>(1, std::strtoull(next(), nullptr, 10));
    } else if (a == "--timeout") {
      o.timeout = std::strtod(next(), nullptr);
    } else if (a == "--corpus") {
      o.corpus_file = next();
    } else if (a == "--replay" || a == "--print") {
      o.seed = std::strtoull(next(), nullptr, 10);
      o.replay_case = std::strtoull(next(), nullptr, 10);
      o.print_only = a == "--print";
    } else if (a == "--file") {
      o.files.push_back(next());
    } else if (a == "--lines") {
      o.files.push_back(next());
      o.by_line = true;
    } else if (a == "--memory-mb") {
      o.memory_mb = std::strtoull(next(), nullptr, 10);
    } else if (a == "--shallow") {
      o.shallow = true;
    } else if (a == "--verbose") {
      o.verbose = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (int rc = parse_options(argc, argv, o)) return rc;
  const std::vector<std::string> corpus = load_corpus(o.corpus_file);

  if (o.print_only) {
    const uint64_t first = *o.replay_case / o.batch * o.batch;
    for (uint64_t i = first; i <= *o.replay_case; ++i) {
      std::printf(";; case %llu\n%s\n", static_cast<unsigned long long>(i),
                  make_case(o.seed, i, corpus, o.shallow).c_str());
    }
    return 0;
  }

  std::signal(SIGSEGV, on_signal);
  std::signal(SIGABRT, on_signal);
  std::signal(SIGFPE, on_signal);
  std::signal(SIGILL, on_signal);
  std::signal(SIGBUS, on_signal);
#ifdef TVK_FUZZ_HAVE_SANITIZER
  __sanitizer_set_death_callback(on_sanitizer_death);
#endif
  std::thread(watchdog, o.timeout).detach();
#ifndef TVK_FUZZ_HAVE_SANITIZER
  // A case that allocates without bound fails here rather than drawing the whole machine into
  // swapping (under the sanitizers, ASAN_OPTIONS=hard_rss_limit_mb does this).
  if (o.memory_mb > 0) {
    const rlim_t bytes = static_cast<rlim_t>(o.memory_mb) << 20;
    const rlimit lim{bytes, bytes};
    setrlimit(RLIMIT_AS, &lim);
  }
#endif
  // Printed texts stop at 16 MiB instead of 1 GiB, so that a value whose display explodes
  // fails in well under the watchdog's time.
  tarvolk::vm::set_max_text_size(size_t{1} << 24);

  if (!o.files.empty()) {
    Engine engine = new_engine();
    std::vector<std::string> texts;
    for (const std::string& path : o.files) {
      std::ifstream in(path);
      if (o.by_line) {
        std::string line;
        while (std::getline(in, line)) texts.push_back(line);
      } else {
        texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    for (const std::string& text : texts) {
      set_current(0, 0, text);
      const auto t0 = std::chrono::steady_clock::now();
      auto r = engine.eval(text);
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      std::string shown = r.is_ok() ? r.value().display_within(size_t{1} << 22).value_or("<long>")
                                    : "error: " + r.error().display();
      if (shown.size() > 400) shown = shown.substr(0, 400) + "...";
      std::fprintf(stderr, "%.60s => %.1f ms: %s\n", text.c_str(), ms, shown.c_str());
    }
    return 0;
  }

  uint64_t first = 0;
  uint64_t last = o.cases;
  if (o.replay_case) {
    first = *o.replay_case / o.batch * o.batch;
    last = *o.replay_case + 1;
    o.verbose = true;
  }
  const auto start = std::chrono::steady_clock::now();
  uint64_t done = 0;
  std::optional<Engine> engine;
  std::optional<tarvolk::vm::AgentJournal> journal;
  for (uint64_t i = first; i < last || o.seconds > 0; ++i) {
    if (o.seconds > 0 && std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
                                 .count() > o.seconds) {
      break;
    }
    if (i % o.batch == 0 || !engine) {
      engine.reset();
      engine.emplace(new_engine());
      journal.emplace(tarvolk::embed::record_host_value);
    }
    const std::string program = make_case(o.seed, i, corpus, o.shallow);
    set_current(o.seed, i, program);
    if (o.verbose) {
      std::fprintf(stderr, ";; case %llu\n%s\n", static_cast<unsigned long long>(i),
                   program.c_str());
    }
    try {
      run_case(*engine, *journal, program, i, o.verbose);
    } catch (const std::bad_alloc&) {
      report_current("OUT OF MEMORY");
      return 4;
    }
    ++done;
  }
  std::fprintf(stderr, "fuzz: seed %llu, %llu cases, no failure\n",
               static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(done));
  return 0;
}
