// SharedString: immutable UTF-8 text, inline up to 22 bytes, otherwise one shared refcounted buffer
// that also remembers what counting its characters found (shared_string.cpp).
// Tested by tests/cpp/support/shared_string_test.cpp.
//
// 24 bytes. Inline form: the text and a NUL in rep_[0..22], the length in tag_ (0..22).
// Shared form: tag_ == kSharedTag, rep_ holds the Buffer pointer and the length. The buffer's
// count and its character record are not atomic: a SharedString and its copies belong to one
// thread (a copy for another thread is made from the text). data() is always NUL-terminated.
// The text is taken as given; callers keep it valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <utility>

#include "core/support/memory_budget.h"

namespace tarvolk {

class SharedString {
 public:
  static constexpr size_t kInlineCapacity = 22;
  // Texts at least this long cost more to hash, compare or copy than a table lookup: the walks
  // over values (hashing, equality, the conversions) do such a text once per object they meet,
  // so one long text held in many places costs it once.
  static constexpr size_t kLongText = 1024;

  // The empty text. Does not allocate.
  SharedString() noexcept {
    rep_[0] = '\0';
    tag_ = 0;
  }

  // Copies the text; allocates one buffer (counted in the memory account) when it is longer
  // than 22 bytes. The characters are not counted until asked for.
  explicit SharedString(std::string_view text) {
    if (text.size() <= kInlineCapacity) {
      if (!text.empty()) std::memcpy(rep_, text.data(), text.size());
      rep_[text.size()] = '\0';
      tag_ = static_cast<uint8_t>(text.size());
      return;
    }
    if (text.size() > kMaxSize) throw std::bad_alloc();
    const size_t bytes = sizeof(Buffer) + text.size() + 1;
    memory::charge(bytes);  // may throw memory::LimitReached; nothing is taken then
    Buffer* buf;
    try {
      buf = static_cast<Buffer*>(::operator new(bytes));
    } catch (...) {
      memory::release(bytes);
      throw;
    }
    buf->refs = 1;
    buf->counted = 0;
    std::memcpy(buf->chars(), text.data(), text.size());
    buf->chars()[text.size()] = '\0';
    set_shared(buf, text.size());
  }

  // Copying shares the buffer (a count increment) or copies 24 bytes. Does not allocate.
  SharedString(const SharedString& o) noexcept : tag_(o.tag_) {
    std::memcpy(rep_, o.rep_, sizeof rep_);
    if (is_shared()) ++buffer()->refs;
  }
  SharedString(SharedString&& o) noexcept : tag_(o.tag_) {
    std::memcpy(rep_, o.rep_, sizeof rep_);
    o.rep_[0] = '\0';
    o.tag_ = 0;
  }
  SharedString& operator=(const SharedString& o) noexcept {
    if (this != &o) {
      SharedString copy(o);
      swap(copy);
    }
    return *this;
  }
  SharedString& operator=(SharedString&& o) noexcept {
    if (this != &o) {
      SharedString moved(std::move(o));
      swap(moved);
    }
    return *this;
  }
  ~SharedString() { release(); }

  void swap(SharedString& o) noexcept {
    char tmp[sizeof rep_];
    std::memcpy(tmp, rep_, sizeof rep_);
    std::memcpy(rep_, o.rep_, sizeof rep_);
    std::memcpy(o.rep_, tmp, sizeof rep_);
    std::swap(tag_, o.tag_);
  }

  std::string_view view() const noexcept {
    if (is_shared()) return {buffer()->chars(), shared_size()};
    return {rep_, tag_};
  }
  operator std::string_view() const noexcept { return view(); }
  const char* data() const noexcept { return is_shared() ? buffer()->chars() : rep_; }
  size_t size() const noexcept { return is_shared() ? shared_size() : tag_; }
  bool empty() const noexcept { return size() == 0; }

  // True when this text lives in a shared buffer (longer than 22 bytes).
  bool is_shared() const noexcept { return tag_ == kSharedTag; }
  // Number of SharedStrings holding the buffer; 0 for inline texts. For tests and diagnostics.
  size_t use_count() const noexcept { return is_shared() ? buffer()->refs : 0; }

  friend bool operator==(const SharedString& a, const SharedString& b) noexcept {
    if (a.is_shared() && b.is_shared() && a.buffer() == b.buffer()) return true;
    return a.view() == b.view();
  }
  friend bool operator==(const SharedString& a, std::string_view b) noexcept {
    return a.view() == b;
  }

  template <class H>
  friend H AbslHashValue(H h, const SharedString& s) {
    return H::combine(std::move(h), s.view());
  }

  // ---- Characters, grouped as the string natives group them (utf8::lead_length) ----------

  // The number of characters. A text of more than 22 bytes is walked once; its buffer then
  // remembers the count and whether the text is all ASCII, for every copy.
  uint64_t char_count() const;
  // The byte offset where character i begins; size() when i >= char_count(). An all-ASCII
  // text answers at once; another text of kIndexFrom bytes or more makes, on the first call,
  // an index of the offset of every kIndexStride-th character (about 2 bytes per
  // kIndexStride characters, counted in the memory account), so that a call walks fewer
  // than kIndexStride characters. May throw memory::LimitReached when making the index.
  size_t char_offset(uint64_t i) const;
  static constexpr size_t kIndexFrom = 256;
  static constexpr size_t kIndexStride = 64;
  // Whether this text's buffer holds a character index (tests).
  bool has_char_index() const noexcept { return is_shared() && holds_index(buffer()->counted); }

 private:
  static constexpr uint8_t kSharedTag = 0xff;
  static constexpr size_t kMaxSize = static_cast<size_t>(PTRDIFF_MAX) - 64;

  struct CharIndex;  // shared_string.cpp
  struct Buffer {
    size_t refs;  // SharedStrings holding this buffer
    // What counting the characters found: 0 before the first count; else, when odd,
    // (count << 2) | (all ASCII << 1) | 1; else the CharIndex (which holds the count).
    uintptr_t counted;
    char* chars() { return reinterpret_cast<char*>(this + 1); }
  };
  static bool holds_index(uintptr_t counted) noexcept {
    return counted != 0 && (counted & 1) == 0;
  }
  // The record of a shared text, made by walking it when there is none yet.
  uintptr_t char_record() const;
  static void drop_index(uintptr_t counted) noexcept;

  Buffer* buffer() const noexcept {
    Buffer* b;
    std::memcpy(&b, rep_, sizeof b);
    return b;
  }
  size_t shared_size() const noexcept {
    size_t n;
    std::memcpy(&n, rep_ + sizeof(Buffer*), sizeof n);
    return n;
  }
  void set_shared(Buffer* b, size_t n) noexcept {
    std::memcpy(rep_, &b, sizeof b);
    std::memcpy(rep_ + sizeof(Buffer*), &n, sizeof n);
    tag_ = kSharedTag;
  }
  void release() noexcept {
    if (is_shared()) {
      Buffer* b = buffer();
      if (--b->refs == 0) {
        if (holds_index(b->counted)) drop_index(b->counted);
        ::operator delete(b);
        memory::release(sizeof(Buffer) + shared_size() + 1);
      }
    }
  }

  alignas(8) char rep_[kInlineCapacity + 1];
  uint8_t tag_;
};

static_assert(sizeof(SharedString) == 24);

}  // namespace tarvolk
