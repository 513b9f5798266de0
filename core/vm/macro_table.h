// MacroTable: the machine's macros (name -> closure in the machine's heap), rooted where they
// stand, and MacroTable::Edit, which undoes a failed compilation's definitions.
// Tested by tests/cpp/runtime/macro_table_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/support/assert.h"
#include "core/support/fast_hash_map.h"
#include "core/support/interner.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

// The macros of one machine, kept for its life. The collector reaches a macro through its entry
// here, as it reaches a global's value through the global's slot (VM::roots pushes every
// closure of the table), so a macro costs nothing per expansion or definition beyond the table
// itself: expanding looks a name up, defining binds one. A closure that a later definition of
// the same name replaces is no root any more (once no compilation may bring it back) and goes
// with its code at the next collection.
class MacroTable {
 public:
  using Entries = FastHashMap<InternKey, HeapKey>;

  const Entries& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  bool contains(InternKey name) const { return entries_.contains(name); }
  // The closure of the macro `name`, if there is one.
  std::optional<HeapKey> find(InternKey name) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  // Binds `name` to `closure`, replacing an earlier definition. While an Edit is open, the
  // binding it replaces is logged (and stays a root) until the outermost Edit ends. Allocates.
  void define(InternKey name, HeapKey closure) {
    // The log's room first, so that nothing changes when it cannot grow.
    if (open_edits_ > 0 && log_.size() == log_.capacity()) log_.reserve(2 * log_.size() + 4);
    auto [it, fresh] = entries_.try_emplace(name, closure);
    std::optional<HeapKey> before;
    if (!fresh) before = std::exchange(it->second, closure);
    if (open_edits_ > 0) log_.emplace_back(name, before);
  }

  // Appends every closure of the table, and of the log, to `out` (the machine's roots).
  // Allocates only `out`'s room.
  void push_roots(std::vector<HeapKey>& out) const {
    for (const auto& [name, closure] : entries_) out.push_back(closure);
    for (const auto& [name, before] : log_) {
      if (before) out.push_back(*before);
    }
  }

  // The definitions made while it is open (a compilation's): kept when keep() was called,
  // otherwise undone, newest first, when it ends (a compile error, or an exception through the
  // compiler). Edits nest: an inner one that keeps its definitions leaves them to the outer
  // one, which undoes them too if it fails.
  class Edit {
   public:
    explicit Edit(MacroTable& table) : table_(table), mark_(table.log_.size()) {
      ++table.open_edits_;
    }
    ~Edit() {
      if (!kept_) table_.undo_to(mark_);
      TVK_ASSERT(table_.open_edits_ > 0);
      if (--table_.open_edits_ == 0) table_.log_.clear();
    }
    Edit(const Edit&) = delete;
    Edit& operator=(const Edit&) = delete;

    void keep() { kept_ = true; }

   private:
    MacroTable& table_;
    const size_t mark_;  // the log's length when the edit began
    bool kept_ = false;
  };

 private:
  // Undoes the logged definitions from position `mark` on, newest first. Neither allocates nor
  // collects (an entry undone exists, or is erased).
  void undo_to(size_t mark) {
    while (log_.size() > mark) {
      const auto& [name, before] = log_.back();
      if (before) {
        entries_[name] = *before;
      } else {
        entries_.erase(name);
      }
      log_.pop_back();
    }
  }

  Entries entries_;
  // (name, the closure it was bound to before or none) per definition made under an open Edit,
  // oldest first.
  std::vector<std::pair<InternKey, std::optional<HeapKey>>> log_;
  uint32_t open_edits_ = 0;
};

}  // namespace tarvolk::vm
