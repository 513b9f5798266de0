// TVK_ASSERT: internal invariants, checked in test, GC-stress and sanitizer builds. Nothing to
// test of its own: every test build runs with the checks on.
#pragma once

#include <cstdio>
#include <cstdlib>

#if defined(TARVOLK_ASSERTIONS)
#define TVK_ASSERT(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "%s:%d: assertion failed: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)
#else
#define TVK_ASSERT(cond) ((void)0)
#endif

#define TVK_UNREACHABLE() __builtin_unreachable()
