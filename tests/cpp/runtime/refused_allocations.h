// Allocations that the system refuses, on demand, for the runtime tests: while a
// RefusedAllocations scope stands on a thread, the allocations through the global operator new
// that it names fail there as the system's would (std::bad_alloc), so that what the machine
// does about a failed allocation can be shown. The runtime tests' executable replaces the
// global operator new for it (refused_allocations.cpp). Used by memory_limit_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvolk::vm::testing {

class RefusedAllocations {
 public:
  // Refuses the next `count` allocations of `min_bytes` to `max_bytes` bytes on this thread
  // (scopes nest; the innermost decides).
  RefusedAllocations(size_t min_bytes, size_t max_bytes, size_t count = SIZE_MAX);
  ~RefusedAllocations();
  RefusedAllocations(const RefusedAllocations&) = delete;
  RefusedAllocations& operator=(const RefusedAllocations&) = delete;

  // How many it has refused so far.
  size_t refused() const { return refused_; }

  // Whether the scope standing on this thread refuses an allocation of `bytes` (counted as
  // refused then). For the replaced operator new.
  static bool refuses(size_t bytes);

 private:
  const size_t min_;
  const size_t max_;
  size_t left_;
  size_t refused_ = 0;
  RefusedAllocations* const saved_;
};

}  // namespace tarvolk::vm::testing
