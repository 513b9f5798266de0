// FastHashMap / FastHashSet: the non-persistent hash tables of the machine (global index,
// hash-consing tables, macro table, interner), Swiss tables from abseil; CountedHashMap, the
// same table with its memory on the memory account (the working tables of walks over data).
// Nothing to test here beyond abseil's own tests.
#pragma once

#include <functional>
#include <utility>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/hash/hash.h"
#include "core/support/memory_budget.h"

namespace tarvolk {

template <class K, class V, class H = absl::Hash<K>, class E = std::equal_to<K>>
using FastHashMap = absl::flat_hash_map<K, V, H, E>;

template <class K, class H = absl::Hash<K>, class E = std::equal_to<K>>
using FastHashSet = absl::flat_hash_set<K, H, E>;

template <class K, class V, class H = absl::Hash<K>, class E = std::equal_to<K>>
using CountedHashMap =
    absl::flat_hash_map<K, V, H, E, memory::CountingAllocator<std::pair<const K, V>>>;

}  // namespace tarvolk
