// List: the list behind Value::List, a persistent vector plus a start offset so that rest()
// is O(1) and shares structure with the list it came from.
// Tested by tests/cpp/reader/value_test.cpp.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <utility>
#include <vector>

#include "core/value.h"  // value.h includes this file at its end, once Value is complete

namespace tarvolk {

class List {
 public:
  // Read-only iterator over the elements in order.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Value;
    using difference_type = std::ptrdiff_t;
    using pointer = const Value*;
    using reference = const Value&;

    Iterator() = default;
    Iterator(const ValueVector* v, size_t i) : v_(v), i_(i) {}
    const Value& operator*() const { return (*v_)[i_]; }
    const Value* operator->() const { return &(*v_)[i_]; }
    Iterator& operator++() {
      ++i_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator t = *this;
      ++i_;
      return t;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.i_ == b.i_; }

   private:
    const ValueVector* v_ = nullptr;
    size_t i_ = 0;
  };

  struct Range {
    Iterator b, e;
    Iterator begin() const { return b; }
    Iterator end() const { return e; }
  };

  List() = default;
  explicit List(ValueVector items) : items_(std::move(items)) {}

  // A list of the values in order. Allocates.
  static List from_iter(std::vector<Value> values) {
    return List(ValueVector::from_range(std::make_move_iterator(values.begin()),
                                        std::make_move_iterator(values.end())));
  }
  static List from_iter(std::initializer_list<Value> values) {
    return List(ValueVector::from_range(values.begin(), values.end()));
  }
  template <class It>
  static List from_iter(It b, It e) {
    return List(ValueVector::from_range(b, e));
  }

  // The elements in order (also usable directly: `for (const Value& v : list)`).
  Range iter() const { return {begin(), end()}; }
  Iterator begin() const { return {&items_, offset_}; }
  Iterator end() const { return {&items_, items_.size()}; }

  size_t len() const { return items_.size() - offset_; }
  bool is_empty() const { return len() == 0; }
  // The first element, or nullptr for an empty list.
  const Value* first() const { return is_empty() ? nullptr : &items_[offset_]; }
  // Element i (i < len()).
  const Value& operator[](size_t i) const { return items_[offset_ + i]; }
  // Element i, or nullptr when out of range.
  const Value* get(size_t i) const { return i < len() ? &items_[offset_ + i] : nullptr; }

  // Every element after the first, sharing this list's storage; empty stays empty.
  // Does not allocate.
  List rest() const {
    List r = *this;
    if (!r.is_empty()) ++r.offset_;
    return r;
  }
  // The elements after the first (the arguments of a call form), copied into a plain list;
  // empty when the list has fewer than two elements. Allocates.
  std::vector<Value> args_vec() const;

  // The elements as a vector (shares storage when nothing was dropped by rest()).
  ValueVector to_vector() const;

  // Storage and offset, for walks that index the elements themselves.
  const ValueVector& storage() const { return items_; }
  size_t offset() const { return offset_; }

 private:
  ValueVector items_;
  size_t offset_ = 0;  // elements before it were dropped by rest()
};

namespace detail {
struct ListNode : ContainerNode {
  List list;
  explicit ListNode(List l) : ContainerNode(ValueKind::List), list(std::move(l)) {}
};
}  // namespace detail

inline const List& Value::as_list() const {
  TVK_ASSERT(kind_ == Kind::List);
  return static_cast<const detail::ListNode*>(node_)->list;
}

}  // namespace tarvolk
