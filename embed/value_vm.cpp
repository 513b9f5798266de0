// Value::from_vm and Value::to_vm: host values to and from machine values, without recursion.
// Tested by tests/cpp/runtime/engine_test.cpp (EngineConvert) and, against the memory budget,
// tests/cpp/runtime/memory_limit_test.cpp.
#include <new>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/support/fast_hash_map.h"
#include "core/support/shared_string.h"
#include "core/vm/vm.h"
#include "embed/host_builder.h"
#include "embed/host_cursor.h"
#include "embed/value.h"

namespace tarvolk::embed {
namespace {

using Kind = Value::Kind;
using vm::HeapKind;
using vm::HeapObject;
using vm::SeqKind;
using vm::ValueTag;
using vm::VMError;
using vm::VMValue;

// ===========================================================================
// Machine -> host

using VMVecIt = decltype(std::declval<const vm::VMVector&>().begin());
using VMMapIt = decltype(std::declval<const vm::VMMap&>().begin());
using VMSetIt = decltype(std::declval<const vm::VMSet&>().begin());

struct SeqCursor {
  VMVecIt it, end;
};
struct MapCursor {
  VMMapIt it, end;
  bool on_value;
};
struct SetCursor {
  VMSetIt it, end;
};

// The host value of a machine value held in place (nil, unbound, booleans, integers, floats)
// into `out`; false for every other kind.
bool immediate_to_host(VMValue v, Value& out) {
  switch (v.tag()) {
    case ValueTag::Nil:
    case ValueTag::Unbound:
      out = Value::nil();
      return true;
    case ValueTag::Bool:
      out = Value::boolean(v.bool_value());
      return true;
    case ValueTag::Int:
      out = Value::integer(v.int_value());
      return true;
    case ValueTag::Float:
      out = Value::floating(v.float_value());
      return true;
    default:
      return false;
  }
}

// Rebuilds the machine value as a host value. The machine is only read, so the persistent
// collections walked stay intact. A collection object met again within one conversion gives
// the host value already built for it (host values are immutable, so sharing is invisible):
// the work and the memory stay proportional to the machine objects reached, even where a
// value reaches one object along many paths (a vector of n copies of itself nested n deep, or
// the descendants of a deep value listed side by side).
class FromVm : public HostTreeBuilder<FromVm, std::optional<VMValue>, SeqCursor, MapCursor,
                                      SetCursor> {
 public:
  explicit FromVm(const vm::VM& machine)
      : vm_(machine), plain_limit_(machine.heap().live_count()) {}

  Value run(VMValue root) { return walk(root); }

  static std::optional<VMValue> child_of(VMValue element) { return element; }
  bool start(std::optional<VMValue> child, Value& out) { return start(*child, out); }

  // Converts a value without parts into `out` (false), or opens a frame for a non-empty
  // collection (true).
  bool start(VMValue v, Value& out) {
    if (immediate_to_host(v, out)) return false;
    switch (v.tag()) {
      case ValueTag::Nil:
      case ValueTag::Unbound:
      case ValueTag::Bool:
      case ValueTag::Int:
      case ValueTag::Float:
        TVK_UNREACHABLE();
      case ValueTag::Ratio:
        out = Value::ratio(v.numer(), v.denom());
        return false;
      case ValueTag::Symbol:
        out = Value::symbol(vm_.interner().resolve(v.intern_key()));
        return false;
      case ValueTag::Keyword:
        out = Value::keyword(vm_.interner().resolve(v.intern_key()));
        return false;
      case ValueTag::NativeFn:
        out = Value::opaque("native-fn");
        return false;
      case ValueTag::HeapRef:
        break;
    }
    const HeapObject* obj = vm_.heap().get(v.heap_key());
    if (obj == nullptr) {  // a stale reference refers to nothing
      out = Value::nil();
      return false;
    }
    // Collections are remembered under the packed key plus one (0 means "not remembered")
    // once more objects have been converted than the heap holds (see remembering()).
    uint64_t memo = 0;
    switch (obj->kind()) {
      case HeapKind::Seq:
      case HeapKind::Set:
      case HeapKind::Map:
        if (!remembering()) break;
        memo = v.heap_key().packed() + 1;
        if (auto it = built_.find(memo); it != built_.end()) {
          out = it->second;
          return false;
        }
        break;
      default:
        break;
    }
    switch (obj->kind()) {
      case HeapKind::String: {
        const std::string_view text = obj->as_string()->view();
        // A text kept inline costs no more than a reference; a long one is copied once, and so
        // is any other once the conversion remembers: the host value's later places share it.
        if (text.size() <= Value::kInlineText ||
            (text.size() < SharedString::kLongText && !remembering())) {
          out = Value::string(text);
          return false;
        }
        const uint64_t key = v.heap_key().packed() + 1;
        if (auto it = built_.find(key); it != built_.end()) {
          out = it->second;
        } else {
          out = Value::string(text);
          built_.emplace(key, out);
        }
        return false;
      }
      case HeapKind::Seq: {
        const vm::SeqData* s = obj->as_seq();
        const Kind kind = s->kind == SeqKind::List ? Kind::List : Kind::Vector;
        if (s->data.empty()) {
          out = kind == Kind::List ? Value::list(ValueVector()) : Value::vector(ValueVector());
          return false;
        }
        push(kind, SeqCursor{s->data.begin(), s->data.end()}, memo);
        return true;
      }
      case HeapKind::Set: {
        const vm::VMSet* s = obj->as_set();
        if (s->empty()) {
          out = Value::set(ValueSet());
          return false;
        }
        push(Kind::Set, SetCursor{s->begin(), s->end()}, memo);
        return true;
      }
      case HeapKind::Map: {
        const vm::VMMap* m = obj->as_map();
        if (m->empty()) {
          out = Value::map(ValueMap());
          return false;
        }
        push(Kind::Map, MapCursor{m->begin(), m->end(), false}, memo);
        return true;
      }
      case HeapKind::Closure:
      case HeapKind::ClosureTemplate:
        out = Value::opaque("closure");
        return false;
      case HeapKind::Continuation:
        out = Value::opaque("continuation");
        return false;
      case HeapKind::Atom:
        out = Value::opaque("atom");
        return false;
      case HeapKind::Optic:
        out = Value::opaque("optic");
        return false;
      case HeapKind::KeyBox:
        out = Value::opaque("keybox");
        return false;
      case HeapKind::Regex:
        out = Value::regex(*obj->as_regex());
        return false;
      case HeapKind::Effect:
        out = Value::opaque("effect");
        return false;
      case HeapKind::Variant:
        out = Value::opaque("variant(tag=" + std::to_string(obj->as_variant()->tag) + ")");
        return false;
    }
    out = Value::nil();
    return false;
  }

  void remember(uint64_t memo, const Value& v) { built_.emplace(memo, v); }

  // Whether the collection or text about to be converted is remembered: once more of them
  // have been converted than the heap holds objects. Only a value that reaches some object
  // along several paths gets there, so a value without sharing converts without the
  // bookkeeping, and one with it has been expanded at most that much.
  bool remembering() {
    if (converted_ > plain_limit_) return true;
    ++converted_;
    return false;
  }

  const vm::VM& vm_;
  // Host values of the collections finished so far and of the long texts, by packed heap key
  // plus one.
  FastHashMap<uint64_t, Value> built_;
  size_t converted_ = 0;    // collections and boxed texts converted without remembering
  size_t plain_limit_ = 0;  // converted without remembering up to this many (set at the start)
};

// ===========================================================================
// Host -> machine

// Walks the host value depth-first with an explicit stack, building the machine collections
// bottom-up. Runs with collection inhibited: the parts built so far are held only here. A
// collection or text payload that several host values share (as the conversions from the
// machine and from Python make for an object reached along several paths) is built once and
// its machine value reused, so the work stays proportional to the distinct payloads. A
// budgeted conversion looks at the memory account before each part and stops (nullopt) past
// the limit.
class ToVm {
 public:
  ToVm(vm::VM& machine, bool budgeted) : vm_(machine), budgeted_(budgeted) {}

  std::optional<VMValue> run(const Value& root) {
    VMValue out;
    if (!start(root, out, false)) return out;
    while (!stack_.empty()) {
      // Collection is inhibited: only the check.
      if (budgeted_ && memory::under_pressure() && memory::over_limit()) return std::nullopt;
      bool is_key = false;
      const Value* child = stack_.back().cursor.next(is_key);
      if (child == nullptr) {
        VMValue done = finish(stack_.back());
        if (stack_.back().memo != nullptr) built_.emplace(stack_.back().memo, done);
        stack_.pop_back();
        deliver(done);
        continue;
      }
      VMValue part;
      if (!start(*child, part, is_key)) deliver(part);
    }
    return result_;
  }

 private:
  struct Frame {
    Kind kind;
    HostCursor cursor;
    vm::VMVector::Builder items;  // List, Vector
    vm::VMMap entries;            // Map
    vm::VMSet members;            // Set
    VMValue key;                  // Map: the converted key waiting for its value
    bool has_key = false;
    const void* memo = nullptr;   // the shared payload, remembered when finished; else null
  };

  // `is_key`: the value becomes a map key or set member, which goes in as its canonical object.
  bool start(const Value& v, VMValue& out, bool is_key) {
    switch (v.kind()) {
      case Kind::Nil:
      case Kind::Opaque:  // a machine object that left the machine does not come back
        out = VMValue::nil();
        return false;
      case Kind::Bool:
        out = VMValue::boolean(v.as_bool());
        return false;
      case Kind::Int:
        out = VMValue::integer(v.as_int());
        return false;
      case Kind::Float:
        out = VMValue::floating(v.as_float());
        return false;
      case Kind::Ratio: {
        Value::RatioParts r = v.as_ratio();
        out = VMValue::ratio(r.numer, r.denom);
        return false;
      }
      case Kind::String:
        // A key would be replaced by the canonical string of its text at once: take that
        // string straight away instead of making a fresh one first.
        if (is_key) {
          out = VMValue::heap_ref(vm_.heap().intern_string(SharedString(v.text())));
        } else if (!reuse(v, v.text().data(), out)) {
          out = vm_.alloc_string(v.text());
          if (v.payload_shared()) built_.emplace(v.text().data(), out);
        }
        return false;
      case Kind::Keyword:
        out = VMValue::keyword(vm_.interner().intern(v.text()));
        return false;
      case Kind::Symbol:
        out = VMValue::symbol(vm_.interner().intern(v.text()));
        return false;
      case Kind::Regex:
        out = VMValue::heap_ref(vm_.heap().alloc_no_gc(HeapObject(v.regex())));
        return false;
      case Kind::List:
      case Kind::Vector: {
        const ValueVector& items = v.items();
        if (items.empty()) {
          out = finish_seq(v.kind(), vm::VMVector());
          return false;
        }
        if (reuse(v, &items, out)) return false;
        push(v.kind(), HostCursor(items), v, &items);
        return true;
      }
      case Kind::Map: {
        const ValueMap& entries = v.entries();
        if (entries.empty()) {
          out = VMValue::heap_ref(vm_.intern_map(vm::VMMap()));
          return false;
        }
        if (reuse(v, &entries, out)) return false;
        push(Kind::Map, HostCursor(entries), v, &entries);
        return true;
      }
      case Kind::Set: {
        const ValueSet& members = v.members();
        if (members.empty()) {
          out = VMValue::heap_ref(vm_.intern_set(vm::VMSet()));
          return false;
        }
        if (reuse(v, &members, out)) return false;
        push(Kind::Set, HostCursor(members), v, &members);
        return true;
      }
    }
    out = VMValue::nil();
    return false;
  }

  // The machine value already built for `v`'s payload when the payload is shared.
  bool reuse(const Value& v, const void* payload, VMValue& out) const {
    if (!v.payload_shared()) return false;
    auto it = built_.find(payload);
    if (it == built_.end()) return false;
    out = it->second;
    return true;
  }

  void push(Kind kind, HostCursor cursor, const Value& v, const void* payload) {
    stack_.push_back(Frame{kind, cursor, {}, {}, {}, {}, false,
                           v.payload_shared() ? payload : nullptr});
  }

  VMValue finish_seq(Kind kind, vm::VMVector data) {
    const SeqKind seq_kind = kind == Kind::List ? SeqKind::List : SeqKind::Vector;
    return VMValue::heap_ref(vm_.intern_seq(vm::SeqData{std::move(data), seq_kind}));
  }

  VMValue finish(Frame& f) {
    switch (f.kind) {
      case Kind::List:
      case Kind::Vector:
        return finish_seq(f.kind, std::move(f.items).build());
      case Kind::Map:
        return VMValue::heap_ref(vm_.intern_map(std::move(f.entries)));
      default:
        return VMValue::heap_ref(vm_.intern_set(std::move(f.members)));
    }
  }

  void deliver(VMValue v) {
    if (stack_.empty()) {
      result_ = v;
      return;
    }
    Frame& f = stack_.back();
    switch (f.kind) {
      case Kind::List:
      case Kind::Vector:
        f.items.push_back(v);
        return;
      case Kind::Map:
        if (!f.has_key) {
          f.key = v;
          f.has_key = true;
          return;
        }
        // The key is replaced by its canonical form as it goes in.
        f.entries = vm_.map_insert(std::move(f.entries), f.key, v);
        f.has_key = false;
        return;
      default:
        f.members = std::move(f.members).insert(vm_.canonicalize_key(v));
        return;
    }
  }

  vm::VM& vm_;
  const bool budgeted_;
  std::vector<Frame> stack_;
  VMValue result_;
  // Machine values of the shared payloads finished so far, by the payload's address (a text's
  // first byte); alive while collection is inhibited.
  FastHashMap<const void*, VMValue> built_;
};

}  // namespace

Value Value::from_vm(const vm::VM& machine, vm::VMValue value) {
  // The commonest results need none of the walker's state.
  Value out;
  if (immediate_to_host(value, out)) return out;
  return FromVm(machine).run(value);
}

namespace {

// The machine value, or nullopt past the limit (budgeted only: memory running out throws).
std::optional<VMValue> host_to_vm(vm::VM& machine, const Value& value, bool budgeted) {
  // A collection point while nothing is half-built (conversions that only define globals would
  // otherwise never give the collector a chance).
  machine.maybe_collect();
  // Every object made here is reachable only from this conversion until the caller binds the
  // result: no collection may run meanwhile.
  vm::GcInhibitScope no_gc(machine.heap());
  return ToVm(machine, budgeted).run(value);
}

// The same within the budget: nullopt past the limit or when memory runs out. The heap's
// insertions leave it unchanged when they fail and the walk's own state unwinds, so the
// conversion alone fails; what it built is garbage.
std::optional<VMValue> host_to_vm_within_budget(vm::VM& machine, const Value& value) {
  try {
    return host_to_vm(machine, value, true);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

}  // namespace

vm::VMValue Value::to_vm(vm::VM& machine) && { return *host_to_vm(machine, *this, false); }

Result<vm::VMValue, vm::VMError> Value::to_vm_within_budget(vm::VM& machine) && {
  if (std::optional<VMValue> v = host_to_vm_within_budget(machine, *this)) return Ok(*v);
  // Before the limit is reported, the collection the caller offers (memory::ReliefScope) tries
  // to make room, and the conversion runs once more.
  if (memory::relieve() && !memory::over_limit()) {
    if (std::optional<VMValue> v = host_to_vm_within_budget(machine, *this)) return Ok(*v);
  }
  return Err(machine.memory_limit_error());
}

}  // namespace tarvolk::embed
