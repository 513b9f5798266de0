// FastHashMap / FastHashSet: the non-persistent hash tables of the machine (global index,
// hash-consing tables, macro table, interner), Swiss tables from abseil.
// Nothing to test here beyond abseil's own tests.
#pragma once

#include <functional>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"

namespace tarvolk {

template <class K, class V, class H = absl::Hash<K>, class E = std::equal_to<K>>
using FastHashMap = absl::flat_hash_map<K, V, H, E>;

template <class K, class H = absl::Hash<K>, class E = std::equal_to<K>>
using FastHashSet = absl::flat_hash_set<K, H, E>;

}  // namespace tarvolk
