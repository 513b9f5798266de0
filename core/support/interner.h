// Interner and InternKey: one 32-bit key per distinct text (names of symbols, keywords, globals,
// effects, operations, sources). Tested by tests/cpp/support/interner_test.cpp.
//
// A name stays until the interner ends, so everything an interner holds is on the memory
// account (memory_budget.h): the stored texts and the tables, each charged before it is taken.
// Inside a FailScope an intern past the limit throws memory::LimitReached and adds nothing.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "absl/container/flat_hash_map.h"  // users key Swiss tables by InternKey
#include "core/support/memory_budget.h"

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

// A fast hash of a short text (names are mostly under 16 bytes): two multiply-folds over at
// most two 8-byte words for short texts, one per 16 bytes for longer ones. Every output bit
// depends on every input byte, so the Swiss tables can use both ends of it. Not keyed: for
// the interner's own names, never for data an attacker picks to collide.
struct NameHash {
  size_t operator()(std::string_view text) const noexcept { return hash(text.data(), text.size()); }

  static uint64_t hash(const char* p, size_t n) noexcept {
    constexpr uint64_t kSeed0 = 0xa0761d6478bd642full;
    constexpr uint64_t kSeed1 = 0xe7037ed1a0b428dbull;
    uint64_t a = 0;
    uint64_t b = 0;
    uint64_t seed = kSeed0;
    if (n <= 16) {
      if (n >= 4) {
        const size_t step = (n >> 3) << 2;  // 0 for 4-7 bytes, 4 for 8-16
        a = (read4(p) << 32) | read4(p + step);
        b = (read4(p + n - 4) << 32) | read4(p + n - 4 - step);
      } else if (n > 0) {
        a = (uint64_t{static_cast<uint8_t>(p[0])} << 16) |
            (uint64_t{static_cast<uint8_t>(p[n >> 1])} << 8) | static_cast<uint8_t>(p[n - 1]);
      }
    } else {
      size_t left = n;
      while (left > 16) {
        seed = fold(read8(p) ^ kSeed1, read8(p + 8) ^ seed);
        p += 16;
        left -= 16;
      }
      // The last 16 bytes, overlapping bytes already folded when fewer are left.
      a = read8(p + left - 16);
      b = read8(p + left - 8);
    }
    return fold(kSeed1 ^ n, fold(a ^ kSeed1, b ^ seed));
  }

 private:
  static uint64_t read8(const char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t read4(const char* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  // The 128-bit product folded to 64 bits.
  static uint64_t fold(uint64_t x, uint64_t y) noexcept {
    const unsigned __int128 r = static_cast<unsigned __int128>(x) * y;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }
};

// Texts are copied into chunks that never move, so resolve() views stay valid for the
// interner's life (also across moves of the Interner itself). Single-threaded.
//
// Nothing an interner holds grows by copying all of it: the texts sit in chunks, the keys'
// records in blocks of kBlockNames, and the table is split by hash into kShards parts that
// double one at a time. A new name takes at most a chunk, a block or one part's doubling, so
// a name added past the memory limit where nothing can fail (a compilation, an error record)
// takes the account past it by little.
class Interner {
 public:
  Interner() = default;
  // The same texts under the same keys, stored anew; the table's parts are shared with
  // `other` until either adds a text to one. Allocates.
  explicit Interner(const Interner& other);
  Interner& operator=(const Interner&) = delete;
  // The moved-from interner is empty.
  Interner(Interner&& other) noexcept;
  Interner& operator=(Interner&& other) noexcept;

  // The key of `text`, adding it when new. Allocates for a new text. Throws std::bad_alloc
  // when all 2^32 - 1 keys are taken (see try_intern), memory::LimitReached inside a FailScope
  // past the limit; the interner is unchanged then.
  InternKey intern(std::string_view text);
  // Like intern, but nullopt when the text is new and no key is left.
  std::optional<InternKey> try_intern(std::string_view text);
  // The key of `text` if it was interned. Does not allocate.
  std::optional<InternKey> lookup(std::string_view text) const;
  // The text of `key`; stable for the interner's life. A key this interner never issued gives
  // the empty text (and fails TVK_ASSERT). Does not allocate.
  std::string_view resolve(InternKey key) const;
  size_t size() const { return size_; }

 private:
  static constexpr size_t kChunkSize = 16 * 1024;  // bytes per shared chunk
  static constexpr size_t kOwnChunkAbove = 1024;   // longer texts get a chunk of their own
  static constexpr unsigned kBlockShift = 10;
  static constexpr size_t kBlockNames = size_t{1} << kBlockShift;  // key records per block
  static constexpr unsigned kShardBits = 6;
  static constexpr size_t kShards = size_t{1} << kShardBits;  // parts of the table
  static constexpr size_t kFirstShardSlots = 16;

  // A block of storage on the account: freed and given back with the bytes it was charged.
  struct Release {
    size_t bytes = 0;
    void operator()(void* p) const noexcept;
  };
  // `bytes` of storage, charged to the account first.
  static void* take(size_t bytes);
  // The records of keys [i * kBlockNames, (i + 1) * kBlockNames).
  struct Block {
    std::string_view texts[kBlockNames];
    uint32_t hashes[kBlockNames];  // hash32 of each text
  };
  // Open addressing with linear probing: 0 is an empty entry, k + 1 the text of key k. The
  // size is a power of two; at most half is filled.
  using Slots = memory::CountedVector<uint32_t>;
  // A part of the table: null before its first text. A copy of the interner shares the parts
  // (they hold keys only, which are the same in both) until it or the original adds a text to
  // one, which then takes a copy of its own: so that a new engine, which copies its machine's
  // names, does not copy the table part by part.
  struct Shard {
    std::shared_ptr<Slots> slots;
    size_t count = 0;
  };

  // Copies `text` into stable storage and returns the copy.
  std::string_view store(std::string_view text);
  // Adds the record of the next key (the text stored, a block added when needed). Allocates;
  // a throw leaves the keys as they were.
  void append(std::string_view text, uint32_t h);

  // The 32 bits of NameHash that place and tag a text.
  static uint32_t hash32(std::string_view text) {
    const uint64_t h = NameHash::hash(text.data(), text.size());
    return static_cast<uint32_t>(h ^ (h >> 32));
  }
  static size_t shard_of(uint32_t h) { return h >> (32 - kShardBits); }
  uint32_t hash_at(uint32_t index) const {
    return blocks_[index >> kBlockShift]->hashes[index & (kBlockNames - 1)];
  }
  // The key of `text` (whose hash32 is `h`), or none.
  std::optional<InternKey> find(std::string_view text, uint32_t h) const;
  // Makes the part hold at least `count` texts at a load of at most one half, in slots of its
  // own (not shared with a copy). Allocates.
  void grow_shard(Shard& shard, size_t count);

  memory::CountedVector<Shard> shards_;  // kShards of them from the first text on
  memory::CountedVector<std::unique_ptr<Block, Release>> blocks_;
  memory::CountedVector<std::unique_ptr<char[], Release>> chunks_;  // the stored bytes
  char* free_ = nullptr;                                            // unused tail of the last chunk
  uint32_t free_size_ = 0;
  uint32_t size_ = 0;  // keys issued
};

}  // namespace tarvolk

template <>
struct std::hash<tarvolk::InternKey> {
  size_t operator()(tarvolk::InternKey k) const noexcept { return k.index; }
};
