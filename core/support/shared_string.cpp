// SharedString's characters: the count a shared buffer remembers and the index of character
// offsets of a long text that is not all ASCII. Tested by tests/cpp/support/shared_string_test.cpp.
#include <cstring>
#include <new>

#include "core/support/shared_string.h"
#include "core/support/utf8.h"

namespace tarvolk {

static_assert(sizeof(uintptr_t) == 8, "the character record packs a count into a word");

namespace {

// Characters per block of the index: the marks of a block are 16-bit offsets from the
// block's first character, which lies at most 4 bytes per character before them.
constexpr uint64_t kBlock = 8192;
static_assert(4 * kBlock <= 65536 && kBlock % SharedString::kIndexStride == 0);

// One step of the natives' grouping: the bytes of the character at s[i] (i < s.size()).
size_t step(std::string_view s, size_t i) {
  return utf8::lead_length(static_cast<unsigned char>(s[i]), s.size() - i);
}

// The byte offset reached after `n` characters from byte `i` (the end of the text at most).
size_t walk(std::string_view s, size_t i, uint64_t n) {
  for (; n > 0 && i < s.size(); --n) i += step(s, i);
  return i;
}

// The length of the leading run of ASCII bytes.
size_t ascii_prefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

// The record of a text without an index: (count << 2) | (all ASCII << 1) | 1.
uintptr_t count_record(std::string_view s) {
  const size_t ascii = ascii_prefix(s);
  if (ascii == s.size()) return (static_cast<uintptr_t>(s.size()) << 2) | 3;
  uint64_t n = ascii;
  for (size_t i = ascii; i < s.size(); ++n) i += step(s, i);
  return (static_cast<uintptr_t>(n) << 2) | 1;
}

}  // namespace

// One allocation: the header, then the blocks' offsets (uint64_t), then the marks (uint16_t):
// mark k is the offset of character k * kIndexStride less its block's offset.
struct SharedString::CharIndex {
  uint64_t count;
  size_t blocks;
  size_t marks;

  uint64_t* block_offsets() { return reinterpret_cast<uint64_t*>(this + 1); }
  uint16_t* mark_offsets() { return reinterpret_cast<uint16_t*>(block_offsets() + blocks); }
  static size_t bytes_for(size_t blocks, size_t marks) {
    return sizeof(CharIndex) + blocks * sizeof(uint64_t) + marks * sizeof(uint16_t);
  }

  // The index of `s`, which has `count` characters. Charges the memory account first (which
  // may throw memory::LimitReached; nothing is taken then).
  static CharIndex* make(std::string_view s, uint64_t count) {
    const size_t blocks = static_cast<size_t>((count + kBlock - 1) / kBlock);
    const size_t marks = static_cast<size_t>((count + kIndexStride - 1) / kIndexStride);
    const size_t bytes = bytes_for(blocks, marks);
    memory::charge(bytes);
    void* raw;
    try {
      raw = ::operator new(bytes);
    } catch (...) {
      memory::release(bytes);
      throw;
    }
    auto* idx = new (raw) CharIndex{count, blocks, marks};
    uint64_t* block = idx->block_offsets();
    uint16_t* mark = idx->mark_offsets();
    size_t i = 0;
    for (uint64_t k = 0; k < count; k += kIndexStride) {
      if (k % kBlock == 0) *block++ = i;
      *mark++ = static_cast<uint16_t>(i - block[-1]);
      i = walk(s, i, kIndexStride);
    }
    return idx;
  }

  size_t offset(std::string_view s, uint64_t i) {
    const size_t mark = block_offsets()[i / kBlock] + mark_offsets()[i / kIndexStride];
    return walk(s, mark, i % kIndexStride);
  }
};

uintptr_t SharedString::char_record() const {
  Buffer* b = buffer();
  if (b->counted == 0) b->counted = count_record(view());
  return b->counted;
}

void SharedString::drop_index(uintptr_t counted) noexcept {
  auto* idx = reinterpret_cast<CharIndex*>(counted);
  const size_t bytes = CharIndex::bytes_for(idx->blocks, idx->marks);
  ::operator delete(idx);
  memory::release(bytes);
}

uint64_t SharedString::char_count() const {
  if (!is_shared()) return count_record(view()) >> 2;
  const uintptr_t r = char_record();
  if (holds_index(r)) return reinterpret_cast<CharIndex*>(r)->count;
  return r >> 2;
}

size_t SharedString::char_offset(uint64_t i) const {
  const std::string_view s = view();
  if (!is_shared()) return walk(s, 0, i);
  const uintptr_t r = char_record();
  if (holds_index(r)) {
    auto* idx = reinterpret_cast<CharIndex*>(r);
    return i < idx->count ? idx->offset(s, i) : s.size();
  }
  const uint64_t count = r >> 2;
  if (i >= count) return s.size();
  if ((r & 2) != 0) return static_cast<size_t>(i);  // all ASCII
  if (s.size() < kIndexFrom) return walk(s, 0, i);
  CharIndex* idx = CharIndex::make(s, count);
  buffer()->counted = reinterpret_cast<uintptr_t>(idx);
  return idx->offset(s, i);
}

}  // namespace tarvolk
