// Interner: texts in stable chunks, found through a Swiss table keyed by views into them.
// Tested by tests/cpp/support/interner_test.cpp.
#include "core/support/interner.h"

#include <cstring>
#include <limits>
#include <new>

#include "core/support/assert.h"

namespace tarvolk {

std::string_view Interner::store(std::string_view text) {
  if (text.empty()) return std::string_view();
  if (text.size() > kOwnChunkAbove) {
    // A chunk of its own; the shared chunk's unused tail stays in use (free_ points into it).
    auto own = std::make_unique_for_overwrite<char[]>(text.size());
    std::memcpy(own.get(), text.data(), text.size());
    std::string_view copy(own.get(), text.size());
    chunks_.push_back(std::move(own));
    return copy;
  }
  if (free_size_ < text.size()) {
    chunks_.push_back(std::make_unique_for_overwrite<char[]>(kChunkSize));
    free_ = chunks_.back().get();
    free_size_ = kChunkSize;
  }
  std::memcpy(free_, text.data(), text.size());
  std::string_view copy(free_, text.size());
  free_ += text.size();
  free_size_ -= text.size();
  return copy;
}

std::optional<InternKey> Interner::try_intern(std::string_view text) {
  if (auto it = index_.find(text); it != index_.end()) return InternKey{it->second};
  if (texts_.size() > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const auto index = static_cast<uint32_t>(texts_.size());
  std::string_view copy = store(text);
  texts_.push_back(copy);
  try {
    index_.emplace(copy, index);
  } catch (...) {
    texts_.pop_back();  // the stored bytes stay unused
    throw;
  }
  return InternKey{index};
}

InternKey Interner::intern(std::string_view text) {
  std::optional<InternKey> key = try_intern(text);
  if (!key) throw std::bad_alloc();
  return *key;
}

std::optional<InternKey> Interner::lookup(std::string_view text) const {
  auto it = index_.find(text);
  if (it == index_.end()) return std::nullopt;
  return InternKey{it->second};
}

std::string_view Interner::resolve(InternKey key) const {
  TVK_ASSERT(key.index < texts_.size());
  if (key.index >= texts_.size()) return std::string_view();
  return texts_[key.index];
}

}  // namespace tarvolk
