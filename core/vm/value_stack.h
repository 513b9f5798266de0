// ValueStack: the machine's value stack, one contiguous array of VMValues with a vector-like
// interface and raw top/limit access for the interpreter loop, which keeps the top in a local;
// FrameStack: the same for call frames, with a count (no division by the record size) and a
// push that the loop inlines. Tested through tests/cpp/interp (every instruction uses them);
// the stack's growth and its place on the memory account by tests/cpp/vm/vm_test.cpp.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "core/support/assert.h"
#include "core/support/memory_budget.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

// Invariant: base_ <= top_ <= limit_; [base_, top_) are the live values (the roots), the rest
// is spare room. Growing moves the whole array, so raw pointers are valid only until the next
// push that grows (the interpreter re-reads them after every call that may push).
//
// The array is on the memory account: each growth charges the new block before taking it and
// gives the old one back (inside a memory::FailScope a growth past the limit throws
// memory::LimitReached); a push that fits costs nothing more. It doubles up to kMaxValues
// values, the most the machine lets a program hold on it, and grows by an eighth beyond (only
// the room the interpreter keeps above a full stack lies there), so a stack at its bound takes
// little more than the bound.
class ValueStack {
 public:
  static constexpr size_t kMaxValues = size_t{1} << 23;
  // trim() gives back an array of more than kTrimAbove values, keeping kKeptValues.
  static constexpr size_t kTrimAbove = size_t{1} << 20;
  static constexpr size_t kKeptValues = size_t{1} << 16;

  ValueStack() = default;
  ~ValueStack() { free_block(); }
  // The same values with the same capacity, in an array of its own. Allocates.
  explicit ValueStack(const ValueStack& o) {
    if (o.capacity() != 0) reallocate(o.capacity());
    if (!o.empty()) std::memcpy(static_cast<void*>(base_), o.base_, o.size() * sizeof(VMValue));
    top_ = base_ + o.size();
  }
  ValueStack& operator=(const ValueStack&) = delete;

  size_t size() const { return static_cast<size_t>(top_ - base_); }
  bool empty() const { return top_ == base_; }
  size_t capacity() const { return static_cast<size_t>(limit_ - base_); }
  // Values that fit above the top without a growth.
  size_t room() const { return static_cast<size_t>(limit_ - top_); }

  VMValue& operator[](size_t i) {
    TVK_ASSERT(i < size());
    return base_[i];
  }
  const VMValue& operator[](size_t i) const {
    TVK_ASSERT(i < size());
    return base_[i];
  }
  VMValue& back() {
    TVK_ASSERT(!empty());
    return top_[-1];
  }
  const VMValue& back() const {
    TVK_ASSERT(!empty());
    return top_[-1];
  }

  VMValue* data() { return base_; }
  const VMValue* data() const { return base_; }
  VMValue* begin() { return base_; }
  VMValue* end() { return top_; }
  const VMValue* begin() const { return base_; }
  const VMValue* end() const { return top_; }

  // Allocates when the array is full (amortised O(1)).
  void push_back(VMValue v) {
    if (top_ == limit_) grow(1);
    *top_++ = v;
  }
  void pop_back() {
    TVK_ASSERT(!empty());
    --top_;
  }
  // Room for `n` values in total; never shrinks.
  void reserve(size_t n) {
    if (n > capacity()) reallocate(n);
  }
  // Room for `n` more values above the top.
  void ensure_room(size_t n) {
    if (room() < n) grow(n);
  }
  // Cuts back to `n` values when longer; pads with Nil when shorter.
  void resize(size_t n) {
    if (n <= size()) {
      top_ = base_ + n;
      return;
    }
    reserve(n);
    while (size() < n) *top_++ = VMValue();
  }
  // "Cut back to n": drops everything from index n on; a shorter stack stays as it is.
  void truncate(size_t n) {
    if (n < size()) top_ = base_ + n;
  }
  void clear() { top_ = base_; }

  // ---- Raw access for the interpreter loop -------------------------------------------------
  VMValue* top_ptr() { return top_; }
  VMValue* limit_ptr() { return limit_; }
  void set_top(VMValue* t) {
    TVK_ASSERT(t >= base_ && t <= limit_);
    top_ = t;
  }
  // Grows so that at least `n` more values fit above the top. Moves the array.
  [[gnu::noinline]] void grow(size_t n) { reallocate(grown_capacity(capacity(), size(), n)); }
  // The capacity a growth for `n` more values above `size` gives an array of `capacity`.
  static size_t grown_capacity(size_t capacity, size_t size, size_t n) {
    size_t want = capacity < kMaxValues ? std::min(capacity * 2, kMaxValues) : capacity + capacity / 8;
    if (want < 64) want = 64;
    if (want < size + n) want = size + n;
    return want;
  }
  // Gives a big array back once the stack holds little again (after a deep recursion or a
  // long spread of arguments), keeping kKeptValues of room: the account then holds what the
  // next program needs, not what the biggest one took. Nothing happens when the smaller block
  // cannot be had.
  void trim() noexcept {
    if (capacity() <= kTrimAbove || size() > kKeptValues / 2) return;
    memory::FailScope no_fail(false);
    try {
      reallocate(kKeptValues);
    } catch (const std::bad_alloc&) {
      // the array stays as it was
    }
  }
  // The bytes of the block that a growth for `n` more values would take; 0 when they fit.
  size_t growth_bytes(size_t n) const {
    if (room() >= n) return 0;
    return block_bytes(grown_capacity(capacity(), size(), n));
  }
  // What the account holds for an array of `values`.
  static size_t block_bytes(size_t values) { return memory::block_bytes(values * sizeof(VMValue)); }

 private:
  void reallocate(size_t n) {
    const size_t count = size();
    const size_t bytes = block_bytes(n);
    memory::charge(bytes);
    auto* p = static_cast<VMValue*>(std::malloc(n * sizeof(VMValue)));
    if (p == nullptr) {
      memory::release(bytes);
      throw std::bad_alloc();
    }
    if (count != 0) std::memcpy(static_cast<void*>(p), base_, count * sizeof(VMValue));
    free_block();
    base_ = p;
    top_ = p + count;
    limit_ = p + n;
  }
  void free_block() {
    if (base_ == nullptr) return;
    const size_t bytes = block_bytes(capacity());
    std::free(base_);
    memory::release(bytes);
  }

  VMValue* base_ = nullptr;
  VMValue* top_ = nullptr;
  VMValue* limit_ = nullptr;
};

// A vector-like stack of trivially copyable records (the call frames): size and capacity are
// counts, push is inline and grows the array out of line. Pointers are valid until a push that
// grows.
template <class T>
class FlatStack {
  static_assert(std::is_trivially_copyable_v<T>, "records are moved with memcpy");

 public:
  using value_type = T;
  FlatStack() = default;
  ~FlatStack() { std::free(data_); }
  // The same records with the same capacity, in an array of its own. Allocates.
  explicit FlatStack(const FlatStack& o) {
    reserve(o.cap_);
    if (o.size_ != 0) std::memcpy(static_cast<void*>(data_), o.data_, o.size_ * sizeof(T));
    size_ = o.size_;
  }
  FlatStack& operator=(const FlatStack&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_t capacity() const { return cap_; }
  T& operator[](size_t i) {
    TVK_ASSERT(i < size_);
    return data_[i];
  }
  const T& operator[](size_t i) const {
    TVK_ASSERT(i < size_);
    return data_[i];
  }
  T& back() {
    TVK_ASSERT(size_ > 0);
    return data_[size_ - 1];
  }
  const T& back() const {
    TVK_ASSERT(size_ > 0);
    return data_[size_ - 1];
  }
  T* data() { return data_; }
  const T* data() const { return data_; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }

  // Allocates when full (amortised O(1)).
  [[gnu::always_inline]] void push_back(const T& v) {
    if (size_ == cap_) [[unlikely]] grow(size_ + 1);
    data_[size_++] = v;
  }
  // A value-initialised record on top.
  [[gnu::always_inline]] T& emplace_back() {
    if (size_ == cap_) [[unlikely]] grow(size_ + 1);
    return *new (data_ + size_++) T();
  }
  // A default-initialised record on top (the member initialisers run; the record is not
  // zeroed first); the caller has made sure it fits (size < capacity).
  [[gnu::always_inline]] T& push_unchecked() {
    TVK_ASSERT(size_ < cap_);
    return *new (data_ + size_++) T;
  }
  void pop_back() {
    TVK_ASSERT(size_ > 0);
    --size_;
  }
  // Shrinks to n, or grows with default records.
  void resize(size_t n) {
    if (n > cap_) reserve(n);
    for (size_t i = size_; i < n; ++i) data_[i] = T();
    size_ = n;
  }
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n <= cap_) return;
    auto* p = static_cast<T*>(std::malloc(n * sizeof(T)));
    if (p == nullptr) throw std::bad_alloc();
    if (size_ != 0) std::memcpy(static_cast<void*>(p), data_, size_ * sizeof(T));
    std::free(data_);
    data_ = p;
    cap_ = n;
  }

 private:
  [[gnu::noinline]] void grow(size_t want) {
    size_t n = cap_ * 2;
    if (n < 16) n = 16;
    if (n < want) n = want;
    reserve(n);
  }

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t cap_ = 0;
};

}  // namespace tarvolk::vm
