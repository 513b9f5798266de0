// The calling thread's stack bounds, from the thread's attributes. Tested as described in
// stack_bounds.h.
#include "core/support/stack_bounds.h"

#include <pthread.h>

#include <algorithm>

namespace tarvolk {

namespace {

// The calling thread's stack as [low, high), found once per thread; {0, 0} when unknown.
struct StackBounds {
  uintptr_t low = 0;
  uintptr_t high = 0;
};

StackBounds thread_stack_bounds() {
  thread_local const StackBounds bounds = [] {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return StackBounds{};
    void* addr = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    if (rc != 0) return StackBounds{};
    uintptr_t low = reinterpret_cast<uintptr_t>(addr);
    return StackBounds{low, low + size};
  }();
  return bounds;
}

}  // namespace

uintptr_t stack_floor(size_t reserve) {
  const StackBounds b = thread_stack_bounds();
  const uintptr_t here = current_frame_address();
  if (b.low == 0 || here < b.low || here >= b.high) return 0;
  return b.low + std::min<uintptr_t>(reserve, (b.high - b.low) / 4);
}

}  // namespace tarvolk
