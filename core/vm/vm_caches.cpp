// The caches' invalidation rules and their self-test: every entry checked against a fresh
// lookup, at every collection in the GC-stress build. Tested by tests/cpp/vm/caches_test.cpp
// and reclaim_test.cpp.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

// Appended piece by piece: GCC 12 at -O3 warns falsely (-Wrestrict) on `"#" + text`.
std::string key_text(HeapKey k) {
  // Builds the key's text as '#', index, 'v', version: index 5 at version 2 gives "#5v2".
  std::string text = "#";
  text += std::to_string(k.index);
  text += 'v';
  text += std::to_string(k.version);
  return text;
}

HeapKey unpacked(uint64_t packed) {
  // The low 32 bits go to HeapKey's first member and the high 32 bits to its second, in the order
  // the struct declares them.
  return HeapKey{static_cast<uint32_t>(packed), static_cast<uint32_t>(packed >> 32)};
}

bool same_entry(const CallCacheEntry& a, const CallCacheEntry& b) {
  // Compares every field of the entry, room_bytes included, so a fresh lookup that differs in any
  // one of them makes the entry stale.
  return a.key == b.key && a.argc == b.argc && a.proto_idx == b.proto_idx &&
         a.locals == b.locals && a.code == b.code && a.consts == b.consts &&
         a.code_room == b.code_room && a.room_bytes == b.room_bytes;
}

// Whether `code` is what the loop runs for the first `kept` words of `p`: their copy
// (copy_for_loop), then end markers up to one past the prototype's code.
bool is_loop_copy(const Prototype& p, size_t kept, const uint32_t* code) {
  // Only the first `kept` words are copied fresh; the words from `kept` through the code's length
  // must be end markers.
  std::vector<uint32_t> fresh(kept);
  copy_for_loop(p.code, kept, fresh.data());
  // The bound is inclusive, so one word past the code is read. With 4 code words and kept 2, words
  // 0–1 must match the copy and words 2–4 must be kEndMarker. Callers test the size first so this
  // read stays in range.
  for (size_t i = 0; i <= p.code.size(); ++i) {
    if (code[i] != (i < kept ? fresh[i] : kEndMarker)) return false;
  }
  return true;
}

}  // namespace

void VMCaches::forget_before_collection() {
  // Each default entry has key 0, which the call cache treats as empty.
  call.fill(CallCacheEntry{});
  dispatch = DispatchCacheEntry{};
  for (EffectSlotEntry& e : effect_slots) e.effect.reset();  // the name's slot stays true
}

void VMCaches::forget_dead_effects(const Heap& heap) {
  // Runs after the sweep: an id whose HeapKey the heap no longer holds is dropped, so the index
  // never names a dead object.
  effect_objects.erase_if([&](const auto& entry) { return !heap.contains(entry.second); });
}

void VMCaches::forget_prototype(uint32_t idx) {
  if (idx < protos.size()) {
    protos[idx] = ProtoEntry{};
    // Swapping with a temporary releases the vector's storage, and with it its share of the memory
    // account; clear() would keep the capacity.
    LoopCode().swap(code_copies[idx]);
  }
  if (idx < single_clause.size()) single_clause[idx].reset();
  // The maps are not scanned here. The number is only flagged, and forget_freed_keyed erases its
  // entries in one pass later.
  if (idx < keyed.size() && keyed[idx] == kKeyed) {
    keyed[idx] = kKeyedFreed;
    keyed_freed = true;
  }
}

void VMCaches::forget_freed_keyed() {
  if (!keyed_freed) return;
  const auto freed = [&](uint64_t k) {
    // Keys in both maps carry the prototype number in their high 32 bits.
    const auto idx = static_cast<uint32_t>(k >> 32);
    return idx < keyed.size() && keyed[idx] == kKeyedFreed;
  };
  bounded_code.erase_if([&](const auto& entry) { return freed(entry.first); });
  abort_ip.erase_if([&](const auto& entry) { return freed(entry.first); });
  for (uint8_t& k : keyed) {
    // Once its entries are gone, the number returns to kNotKeyed, so a prototype installed later
    // under it starts with nothing noted.
    if (k == kKeyedFreed) k = kNotKeyed;
  }
  keyed_freed = false;
}

void VM::gather_roots(std::vector<HeapKey>& out) {
#if defined(TARVOLK_GC_STRESS)
  // The check runs before forget_before_collection, because that call empties the very entries the
  // check would test.
  if (std::optional<std::string> stale = stale_cache_entry()) {
    std::fprintf(stderr, "tarvolk: stale cache entry: %s\n", stale->c_str());
    std::abort();
  }
#endif
  caches_.forget_before_collection();
  roots(out);
  if (heap_.noting_functions()) note_root_functions();
  // A new epoch marks this collection's code; the roots of code bring their constants.
  if (++code_epoch_ == 0) {
    prototypes_.clear_marks();
    code_epoch_ = 1;
  }
  code_refs_.clear();
  push_code_roots(code_refs_);
  trace_code(code_refs_, out);
}

std::optional<std::string> VM::stale_cache_entry() const {
  const VMCaches& c = caches_;

  // Prototype checks and code copies.
  if (c.protos.size() > prototypes_.size()) return "prototype cache: more entries than prototypes";
  if (c.code_copies.size() != c.protos.size()) {
    return "prototype cache: not one code copy per entry";
  }
  for (size_t i = 0; i < c.protos.size(); ++i) {
    const ProtoEntry& e = c.protos[i];
    const std::string at = "prototype cache: entry " + std::to_string(i);
    // An empty entry was never filled, or its prototype failed the checks; either way it must hold
    // no code copy.
    if (e.proto == nullptr) {
      if (!c.code_copies[i].empty()) return at + ": a code copy without an entry";
      continue;
    }
    if (!prototypes_.contains(i)) return at + ": no live prototype";
    const Prototype& p = prototypes_[i];
    // An entry is filled only for a prototype that passed the check, so the check must still pass
    // now.
    if (!operands_in_range(p)) return at + ": the check's outcome differs";
    // Room is the code length plus kRoomSlack: a 10-word prototype gives 18.
    if (e.proto != &p || e.consts != p.constants.data() || e.room != p.code.size() + kRoomSlack) {
      return at + ": not the prototype's tables";
    }
    // The copy is the code plus one trailing end marker, so its length is the code size + 1.
    if (e.code != c.code_copies[i].data() || c.code_copies[i].size() != p.code.size() + 1 ||
        !is_loop_copy(p, p.code.size(), e.code)) {
      return at + ": the code copy differs";
    }
  }
  const auto keyed = [&](uint32_t proto_idx) {
    return proto_idx < c.keyed.size() && c.keyed[proto_idx] == VMCaches::kKeyed;
  };
  for (const auto& [k, code] : c.bounded_code) {
    const auto proto_idx = static_cast<uint32_t>(k >> 32);
    const auto end = static_cast<uint32_t>(k);
    const std::string at = "bounded code of prototype " + std::to_string(proto_idx) + " at " +
                           std::to_string(end);
    if (proto_idx >= c.protos.size() || c.protos[proto_idx].proto == nullptr) {
      return at + ": no checked prototype";
    }
    if (!keyed(proto_idx)) return at + ": not noted (keyed)";
    const Prototype& p = prototypes_[proto_idx];
    if (code.size() != p.code.size() + 1 ||
        !is_loop_copy(p, std::min<size_t>(end, p.code.size()), code.data())) {
      return at + ": the code differs";
    }
  }

  // Calls entered inline.
  for (const CallCacheEntry& e : c.call) {
    // Key 0 marks an empty slot, since slot 0 is never live.
    if (e.key == 0) continue;
    const HeapKey key = unpacked(e.key);
    const std::string at = "call cache: closure " + key_text(key) + " with " +
                           std::to_string(e.argc) + " arguments";
    const ClauseInfo* clause = inline_clause(key, e.argc);
    if (clause == nullptr) return at + ": no live closure with an inline clause";
    if (clause->proto_idx >= c.protos.size() || c.protos[clause->proto_idx].proto == nullptr) {
      return at + ": the clause's prototype is not checked";
    }
    // The entry is rebuilt from scratch for the same closure and argc, then compared field by
    // field.
    const CallCacheEntry fresh =
        call_entry(key, e.argc, clause->proto_idx, prototypes_[clause->proto_idx]);
    if (!same_entry(e, fresh)) return at + ": differs from a fresh lookup";
  }

  // MakeClosure's one-clause lists.
  for (size_t i = 0; i < c.single_clause.size(); ++i) {
    const ClauseList& list = c.single_clause[i];
    if (!list) continue;
    const std::string at = "clause list of prototype " + std::to_string(i);
    if (!prototypes_.contains(i) || list->size() != 1) return at + ": not one clause";
    const ClauseInfo& clause = list->front();
    const Prototype& p = prototypes_[i];
    // A one-clause list must be plain: the prototype's own arity and variadic flag, no patterns
    // and no guard.
    if (clause.proto_idx != i || clause.arity != p.arity || clause.is_variadic != p.is_variadic ||
        !clause.patterns.empty() || clause.guard_proto_idx) {
      return at + ": differs from the prototype";
    }
  }

  // Handler abort points.
  for (const auto& [k, abort_ip] : c.abort_ip) {
    const auto proto_idx = static_cast<uint32_t>(k >> 32);
    const auto ip = static_cast<uint32_t>(k);
    const std::string at = "abort point of prototype " + std::to_string(proto_idx) + " at " +
                           std::to_string(ip);
    if (!prototypes_.contains(proto_idx)) return at + ": no such prototype";
    if (!keyed(proto_idx)) return at + ": not noted (keyed)";
    // The cached abort point must equal a new scan from the same position.
    if (abort_ip != abort_ip_after(prototypes_[proto_idx], ip)) return at + ": differs";
  }

  // Effect names and their objects.
  for (const EffectSlotEntry& e : c.effect_slots) {
    if (e.name == 0) continue;
    // Names are stored as index + 1 so that 0 can mean empty: a stored 1 is intern index 0.
    const InternKey name{static_cast<uint32_t>(e.name - 1)};
    const std::string at = "effect slot of " + std::string(interner_.resolve(name));
    if (global_slot(name) != e.slot) return at + ": not the name's global slot";
    // The effect is cleared before each collection, so an entry may hold only its name and slot.
    if (!e.effect) continue;
    const HeapObject* o = heap_.get(*e.effect);
    const Effect* eff = o ? o->as_effect() : nullptr;
    if (eff == nullptr || eff->id != e.id) {
      return at + ": " + key_text(*e.effect) + " is no live effect with id " +
             std::to_string(e.id);
    }
  }
  for (const auto& [id, key] : c.effect_objects) {
    const HeapObject* o = heap_.get(key);
    // Entries are never roots, so an entry whose object has died has outlived it.
    if (o == nullptr) return "effect index: " + key_text(key) + " has died";
    const Effect* eff = o->as_effect();
    if (eff == nullptr || eff->id != id) {
      return "effect index: " + key_text(key) + " is no effect with id " + std::to_string(id);
    }
  }

  // The dispatch table used last.
  if (c.dispatch.table) {
    const std::string at = "dispatch cache: table " + key_text(*c.dispatch.table);
    const HeapObject* t = heap_.get(*c.dispatch.table);
    const VMMap* table = t ? t->as_map() : nullptr;
    if (table == nullptr) return at + ": no live map";
    // The table must still map the operation name to the same closure that was cached.
    const VMValue* clause = table->find(VMValue::symbol(c.dispatch.op_name));
    if (clause == nullptr || !clause->is_heap_ref() || clause->heap_key() != c.dispatch.closure) {
      return at + ": another clause for " + std::string(interner_.resolve(c.dispatch.op_name));
    }
  }
  // No entry disagreed with a fresh lookup.
  return std::nullopt;
}

}  // namespace tarvolk::vm
