// Interner: texts in stable chunks, found through an open-addressing table of key numbers.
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

Interner::Interner(const Interner& other) : table_(other.table_), hashes_(other.hashes_) {
  texts_.reserve(other.texts_.size());
  for (std::string_view text : other.texts_) texts_.push_back(store(text));
}

std::optional<InternKey> Interner::find(std::string_view text, uint32_t h) const {
  if (table_.empty()) return std::nullopt;
  const size_t mask = table_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t entry = table_[i];
    if (entry == 0) return std::nullopt;
    const uint32_t index = entry - 1;
    if (hashes_[index] == h && texts_[index] == text) return InternKey{index};
  }
}

void Interner::grow_table(size_t count) {
  size_t size = table_.empty() ? 64 : table_.size();
  while (size / 2 < count) size *= 2;
  if (size == table_.size()) return;
  std::vector<uint32_t> table(size, 0);
  const size_t mask = size - 1;
  for (size_t index = 0; index < texts_.size(); ++index) {
    size_t i = hashes_[index] & mask;
    while (table[i] != 0) i = (i + 1) & mask;
    table[i] = static_cast<uint32_t>(index + 1);
  }
  table_ = std::move(table);
}

std::optional<InternKey> Interner::try_intern(std::string_view text) {
  const uint32_t h = hash32(text);
  if (std::optional<InternKey> found = find(text, h)) return found;
  // Entries hold key + 1 in 32 bits: the last key is 2^32 - 2.
  if (texts_.size() >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  const auto index = static_cast<uint32_t>(texts_.size());
  // A throw leaves the interner as it was (at most with unused stored bytes).
  grow_table(texts_.size() + 1);
  const std::string_view copy = store(text);
  texts_.push_back(copy);
  try {
    hashes_.push_back(h);
  } catch (...) {
    texts_.pop_back();
    throw;
  }
  const size_t mask = table_.size() - 1;
  size_t i = h & mask;
  while (table_[i] != 0) i = (i + 1) & mask;
  table_[i] = index + 1;
  return InternKey{index};
}

InternKey Interner::intern(std::string_view text) {
  std::optional<InternKey> key = try_intern(text);
  if (!key) throw std::bad_alloc();
  return *key;
}

std::optional<InternKey> Interner::lookup(std::string_view text) const {
  return find(text, hash32(text));
}

std::string_view Interner::resolve(InternKey key) const {
  TVK_ASSERT(key.index < texts_.size());
  if (key.index >= texts_.size()) return std::string_view();
  return texts_[key.index];
}

}  // namespace tarvolk
