// Interner: texts in stable chunks, key records in blocks, found through a table split in parts
// that grow one at a time. Tested by tests/cpp/support/interner_test.cpp.
#include "core/support/interner.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "core/support/assert.h"

namespace tarvolk {

void Interner::Release::operator()(void* p) const noexcept {
  ::operator delete(p);
  memory::release(memory::block_bytes(bytes));
}

void* Interner::take(size_t bytes) {
  memory::charge(memory::block_bytes(bytes));  // may throw LimitReached: nothing is taken then
  try {
    return ::operator new(bytes);
  } catch (...) {
    memory::release(memory::block_bytes(bytes));
    throw;
  }
}

Interner::Interner(Interner&& other) noexcept
    : shards_(std::move(other.shards_)),
      blocks_(std::move(other.blocks_)),
      chunks_(std::move(other.chunks_)),
      free_(std::exchange(other.free_, nullptr)),
      free_size_(std::exchange(other.free_size_, 0)),
      size_(std::exchange(other.size_, 0)) {
  other.shards_.clear();
  other.blocks_.clear();
  other.chunks_.clear();
}

Interner& Interner::operator=(Interner&& other) noexcept {
  if (this != &other) {
    Interner moved(std::move(other));
    std::swap(shards_, moved.shards_);
    std::swap(blocks_, moved.blocks_);
    std::swap(chunks_, moved.chunks_);
    std::swap(free_, moved.free_);
    std::swap(free_size_, moved.free_size_);
    std::swap(size_, moved.size_);
  }
  return *this;
}

std::string_view Interner::store(std::string_view text) {
  if (text.empty()) return std::string_view();
  if (text.size() > kOwnChunkAbove) {
    // A chunk of its own; the shared chunk's unused tail stays in use (free_ points into it).
    std::unique_ptr<char[], Release> own(static_cast<char*>(take(text.size())),
                                         Release{text.size()});
    std::memcpy(own.get(), text.data(), text.size());
    std::string_view copy(own.get(), text.size());
    chunks_.push_back(std::move(own));
    return copy;
  }
  if (free_size_ < text.size()) {
    chunks_.push_back(std::unique_ptr<char[], Release>(static_cast<char*>(take(kChunkSize)),
                                                       Release{kChunkSize}));
    free_ = chunks_.back().get();
    free_size_ = kChunkSize;
  }
  std::memcpy(free_, text.data(), text.size());
  std::string_view copy(free_, text.size());
  free_ += text.size();
  free_size_ -= static_cast<uint32_t>(text.size());
  return copy;
}

void Interner::append(std::string_view text, uint32_t h) {
  if (blocks_.size() << kBlockShift <= size_) {
    blocks_.push_back(std::unique_ptr<Block, Release>(static_cast<Block*>(take(sizeof(Block))),
                                                      Release{sizeof(Block)}));
  }
  const std::string_view copy = store(text);  // a throw leaves at most an unused block
  Block& b = *blocks_[size_ >> kBlockShift];
  b.texts[size_ & (kBlockNames - 1)] = copy;
  b.hashes[size_ & (kBlockNames - 1)] = h;
  ++size_;
}

Interner::Interner(const Interner& other) : shards_(other.shards_) {
  // Block by block: the hashes as they are, the texts stored anew.
  blocks_.reserve(other.blocks_.size());
  for (size_t b = 0; (b << kBlockShift) < other.size_; ++b) {
    const Block& from = *other.blocks_[b];
    blocks_.push_back(std::unique_ptr<Block, Release>(static_cast<Block*>(take(sizeof(Block))),
                                                      Release{sizeof(Block)}));
    Block& to = *blocks_.back();
    const size_t n = std::min(kBlockNames, other.size_ - (b << kBlockShift));
    std::memcpy(to.hashes, from.hashes, n * sizeof(uint32_t));
    for (size_t i = 0; i < n; ++i) to.texts[i] = store(from.texts[i]);
  }
  size_ = other.size_;
}

std::optional<InternKey> Interner::find(std::string_view text, uint32_t h) const {
  if (shards_.empty()) return std::nullopt;
  const Slots* part = shards_[shard_of(h)].slots.get();
  if (part == nullptr) return std::nullopt;
  const Slots& slots = *part;
  const size_t mask = slots.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const uint32_t entry = slots[i];
    if (entry == 0) return std::nullopt;
    const uint32_t index = entry - 1;
    const Block& b = *blocks_[index >> kBlockShift];
    const size_t at = index & (kBlockNames - 1);
    if (b.hashes[at] == h && b.texts[at] == text) return InternKey{index};
  }
}

void Interner::grow_shard(Shard& shard, size_t count) {
  const size_t now = shard.slots ? shard.slots->size() : 0;
  size_t size = now == 0 ? kFirstShardSlots : now;
  while (size / 2 < count) size *= 2;
  if (size == now) {
    // Shared with a copy of the interner, or with the one it was copied from: a copy of its
    // own before it is written.
    if (shard.slots.use_count() > 1) {
      shard.slots = std::allocate_shared<Slots>(memory::CountingAllocator<Slots>(), *shard.slots);
    }
    return;
  }
  auto slots = std::allocate_shared<Slots>(memory::CountingAllocator<Slots>(), size, 0);
  const size_t mask = size - 1;
  if (now != 0) {
    for (const uint32_t entry : *shard.slots) {
      if (entry == 0) continue;
      size_t i = hash_at(entry - 1) & mask;
      while ((*slots)[i] != 0) i = (i + 1) & mask;
      (*slots)[i] = entry;
    }
  }
  shard.slots = std::move(slots);
}

std::optional<InternKey> Interner::try_intern(std::string_view text) {
  const uint32_t h = hash32(text);
  if (std::optional<InternKey> found = find(text, h)) return found;
  // Entries hold key + 1 in 32 bits: the last key is 2^32 - 2.
  if (size_ >= std::numeric_limits<uint32_t>::max()) return std::nullopt;
  // Room first, then the record: a throw leaves the interner as it was (at most with unused
  // stored bytes or an unused block).
  if (shards_.empty()) shards_.resize(kShards);
  Shard& shard = shards_[shard_of(h)];
  grow_shard(shard, shard.count + 1);
  const uint32_t index = size_;
  append(text, h);
  Slots& slots = *shard.slots;
  const size_t mask = slots.size() - 1;
  size_t i = h & mask;
  while (slots[i] != 0) i = (i + 1) & mask;
  slots[i] = index + 1;
  ++shard.count;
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
  TVK_ASSERT(key.index < size_);
  if (key.index >= size_) return std::string_view();
  return blocks_[key.index >> kBlockShift]->texts[key.index & (kBlockNames - 1)];
}

}  // namespace tarvolk
