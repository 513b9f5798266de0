// Interner and InternKey: one 32-bit key per distinct text (names of symbols, keywords, globals,
// effects, operations, sources). Tested by tests/cpp/support/interner_test.cpp.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace tarvolk {

// An interned text: the index of its first interning, dense from 0.
struct InternKey {
  uint32_t index = 0;

  friend auto operator<=>(const InternKey&, const InternKey&) = default;
  template <class H>
  friend H AbslHashValue(H h, InternKey k) {
    return H::combine(std::move(h), k.index);
  }
};

// Texts are copied into chunks that never move, so resolve() views stay valid for the
// interner's life (also across moves of the Interner itself). Single-threaded.
class Interner {
 public:
  Interner() = default;
  Interner(const Interner&) = delete;
  Interner& operator=(const Interner&) = delete;
  Interner(Interner&&) noexcept = default;
  Interner& operator=(Interner&&) noexcept = default;

  // The key of `text`, adding it when new. Allocates for a new text. Throws std::bad_alloc
  // when all 2^32 keys are taken (see try_intern).
  InternKey intern(std::string_view text);
  // Like intern, but nullopt when the text is new and no key is left.
  std::optional<InternKey> try_intern(std::string_view text);
  // The key of `text` if it was interned. Does not allocate.
  std::optional<InternKey> lookup(std::string_view text) const;
  // The text of `key`; stable for the interner's life. A key this interner never issued gives
  // the empty text (and fails TVK_ASSERT). Does not allocate.
  std::string_view resolve(InternKey key) const;
  size_t size() const { return texts_.size(); }

 private:
  static constexpr size_t kChunkSize = 16 * 1024;  // bytes per shared chunk
  static constexpr size_t kOwnChunkAbove = 1024;   // longer texts get a chunk of their own

  // Copies `text` into stable storage and returns the copy.
  std::string_view store(std::string_view text);

  absl::flat_hash_map<std::string_view, uint32_t> index_;  // views into chunks_
  std::vector<std::string_view> texts_;                     // by key index
  std::vector<std::unique_ptr<char[]>> chunks_;             // the stored bytes
  char* free_ = nullptr;                                    // unused tail of the last chunk
  size_t free_size_ = 0;
};

}  // namespace tarvolk

template <>
struct std::hash<tarvolk::InternKey> {
  size_t operator()(tarvolk::InternKey k) const noexcept { return k.index; }
};
