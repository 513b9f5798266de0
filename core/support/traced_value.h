// traced_value: whether an element stored in a persistent collection refers to an object that
// the owner's tracing collector must visit; the collections mark the nodes above such elements
// so that tracing skips the rest. TracedWalk: what a collector's once-per-collection walk of a
// collection reports. Tested through tests/cpp/support/persistent_vector_test.cpp and
// persistent_hash_map_test.cpp.
#pragma once

#include <concepts>
#include <cstddef>

namespace tarvolk {

// Values that can answer `is_traced()` (or else `is_heap_ref()`) say so; any other type never
// refers to one.
template <class T>
inline bool traced_value(const T& v) {
  if constexpr (requires { { v.is_traced() } -> std::convertible_to<bool>; }) {
    return v.is_traced();
  } else if constexpr (requires { { v.is_heap_ref() } -> std::convertible_to<bool>; }) {
    return v.is_heap_ref();
  } else {
    return false;
  }
}

// The report of for_each_traced_once (the persistent collections): the elements, members or
// entries it visited, and whether it skipped a subtree that an earlier walk of the same
// collection had visited (then elements it did not see may still refer to collected objects).
struct TracedWalk {
  size_t visited = 0;
  bool skipped = false;
};

}  // namespace tarvolk
