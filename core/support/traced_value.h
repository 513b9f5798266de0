// traced_value: whether an element stored in a persistent collection refers to an object that
// the owner's tracing collector must visit; the collections mark the nodes above such elements
// so that tracing skips the rest. Tested through tests/cpp/support/persistent_vector_test.cpp
// and persistent_hash_map_test.cpp.
#pragma once

#include <concepts>

namespace tarvolk {

// Values that can answer `is_heap_ref()` say so; any other type never refers to one.
template <class T>
inline bool traced_value(const T& v) {
  if constexpr (requires { { v.is_heap_ref() } -> std::convertible_to<bool>; }) {
    return v.is_heap_ref();
  } else {
    return false;
  }
}

}  // namespace tarvolk
