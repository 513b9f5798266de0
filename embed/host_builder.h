// HostTreeBuilder: the shared half of the iterative conversions that build host values
// (Value::from_ast, Value::from_vm), and HostParts, the collection under construction that it
// and the conversion from Python (embed/convert.cpp) fill. Tested through tests/cpp/embed/edn_test.cpp and
// tests/cpp/runtime/engine_test.cpp (EngineConvert).
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "embed/value.h"

namespace tarvolk::embed {

// The parts of a host collection being rebuilt, one element at a time: a list's or vector's
// items, a map's entries (a key waits for its value), a set's members.
struct HostParts {
  ValueVector::Builder items;
  ValueMap entries;
  ValueSet members;
  Value key;  // a map's converted key waiting for its value
  bool has_key = false;

  void add_item(Value v) { items.push_back(std::move(v)); }
  // A map's key, then its value. Keys that become equal host values (:a/id and :b/id, say)
  // leave one entry; the later value wins.
  void add_key_or_value(Value v) {
    if (!has_key) {
      key = std::move(v);
      has_key = true;
      return;
    }
    entries = std::move(entries).insert(std::move(key), std::move(v));
    key = Value();
    has_key = false;
  }
  void add_member(Value v) { members = std::move(members).insert(std::move(v)); }

  // The next element of a collection of `kind`: an item of a list or vector, a key or value
  // of a map, a member of a set (any other kind).
  void add(Value::Kind kind, Value v) {
    switch (kind) {
      case Value::Kind::List:
      case Value::Kind::Vector:
        return add_item(std::move(v));
      case Value::Kind::Map:
        return add_key_or_value(std::move(v));
      default:
        return add_member(std::move(v));
    }
  }
  // The finished collection of `kind`.
  Value finish(Value::Kind kind) && {
    switch (kind) {
      case Value::Kind::List:
        return Value::list(std::move(items).build());
      case Value::Kind::Vector:
        return Value::vector(std::move(items).build());
      case Value::Kind::Map:
        return Value::map(std::move(entries));
      default:
        return Value::set(std::move(members));
    }
  }
};

// The next part of a collection walked with `cursor`, which has `it` and `end` (and `on_value`
// for a map, whose cursor gives each key, then its value): `child_of` of it, with `is_key`
// telling whether it is a map's key; an empty Child after the last.
template <class Child, class Cursor, class ChildOf>
Child next_part(Cursor& c, bool& is_key, ChildOf child_of) {
  is_key = false;
  if constexpr (requires { c.on_value; }) {
    if (!c.on_value) {
      if (c.it == c.end) return Child{};
      c.on_value = true;
      is_key = true;
      return child_of(c.it->first);
    }
    c.on_value = false;
    Child v = child_of(c.it->second);
    ++c.it;
    return v;
  } else {
    if (c.it == c.end) return Child{};
    Child v = child_of(*c.it);
    ++c.it;
    return v;
  }
}

// Walks a source tree depth-first with an explicit stack, one frame per host collection being
// rebuilt, so no depth of nesting costs C++ stack. `Impl` supplies
//   bool start(Child child, Value& out): converts a value without parts into `out` (false), or
//     opens a frame with push() for a non-empty collection (true);
//   static Child child_of(const Element& e): the Child that names one element of a cursor.
// `Child` is a pointer or an optional: empty means the frame's cursor is exhausted. Every
// cursor has `it` and `end`; a map cursor also has `on_value` and walks keys then values.
// A frame opened with a non-zero `memo` hands its finished value to `Impl::remember(memo, v)`,
// so that an Impl can give a part met again (shared structure) the value already built. An
// Impl that must give up midway calls halt() in start().
template <class Impl, class Child, class... Cursors>
class HostTreeBuilder {
 protected:
  template <class Root>
  Value walk(Root&& root) {
    Impl& self = static_cast<Impl&>(*this);
    Value out;
    if (!self.start(std::forward<Root>(root), out)) return out;
    while (!stack_.empty()) {
      Child child = next_child(stack_.back());
      if (!child) {
        Value done = finish(stack_.back());
        if constexpr (requires { self.remember(uint64_t{}, done); }) {
          if (stack_.back().memo != 0) self.remember(stack_.back().memo, done);
        }
        stack_.pop_back();
        deliver(std::move(done));
        continue;
      }
      Value part;
      if (!self.start(std::move(child), part)) deliver(std::move(part));
    }
    return std::move(result_);
  }

  template <class Cursor>
  void push(Value::Kind kind, Cursor cursor, uint64_t memo = 0) {
    stack_.push_back(Frame{kind, cursor, {}, memo});
  }

  // Drops every open frame, from inside Impl::start: the walk then ends at once, its result
  // the value that this start() gives (false).
  void halt() { stack_.clear(); }

 private:
  struct Frame {
    Value::Kind kind;
    std::variant<Cursors...> cursor;
    HostParts parts;
    uint64_t memo = 0;  // non-zero: handed to Impl::remember when finished
  };

  static Child next_child(Frame& f) {
    bool is_key = false;
    return std::visit(
        [&is_key](auto& c) {
          return next_part<Child>(c, is_key, [](const auto& e) { return Impl::child_of(e); });
        },
        f.cursor);
  }

  static Value finish(Frame& f) { return std::move(f.parts).finish(f.kind); }

  void deliver(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    stack_.back().parts.add(stack_.back().kind, std::move(v));
  }

  std::vector<Frame> stack_;
  Value result_;
};

}  // namespace tarvolk::embed
