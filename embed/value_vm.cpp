// Value::from_vm and Value::to_vm: host values to and from machine values, without recursion,
// and the sizing of a machine value for a receiver of host values. Tested by
// tests/cpp/runtime/engine_test.cpp (EngineConvert) and, against the memory budget,
// tests/cpp/runtime/memory_limit_test.cpp and tests/python/test_memory_limit.py.
#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/hash/hash.h"
#include "core/support/fast_hash_map.h"
#include "core/support/memory_budget.h"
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

// A long text with its hash, taken once: a table of long texts hashes a text neither twice (a
// look-up, then an insertion) nor again when it grows. A kilobyte or more is worth a word.
struct HashedText {
  std::string_view text;
  size_t hash;
  explicit HashedText(std::string_view t) : HashedText(t, absl::Hash<std::string_view>{}(t)) {}
  HashedText(std::string_view t, size_t h) : text(t), hash(h) {}
  bool operator==(const HashedText& o) const { return hash == o.hash && text == o.text; }
};
struct HashOfHashedText {
  size_t operator()(const HashedText& t) const { return t.hash; }
};
using HashedTexts = FastHashSet<HashedText, HashOfHashedText>;
template <class V>
using ByHashedText = FastHashMap<HashedText, V, HashOfHashedText>;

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

// Gives `use` the host value of a machine value held in place (nil, unbound, booleans,
// integers, floats) and returns true; false for every other kind.
template <class Use>
bool immediate_to_host(VMValue v, Use&& use) {
  switch (v.tag()) {
    case ValueTag::Nil:
    case ValueTag::Unbound:
      use(Value::nil());
      return true;
    case ValueTag::Bool:
      use(Value::boolean(v.bool_value()));
      return true;
    case ValueTag::Int:
      use(Value::integer(v.int_value()));
      return true;
    case ValueTag::Float:
      use(Value::floating(v.float_value()));
      return true;
    default:
      return false;
  }
}

// The same into `out`.
bool immediate_to_host(VMValue v, Value& out) {
  return immediate_to_host(v, [&out](Value host) { out = std::move(host); });
}

// The host value of a machine value held in place that immediate_to_host leaves: a ratio, a
// symbol or keyword (its full name), a native function's label. Nil for a heap reference.
Value scalar_to_host(const vm::VM& machine, VMValue v) {
  switch (v.tag()) {
    case ValueTag::Ratio:
      return Value::ratio(v.numer(), v.denom());
    case ValueTag::Symbol:
      return Value::symbol(machine.interner().resolve(v.intern_key()));
    case ValueTag::Keyword:
      return Value::keyword(machine.interner().resolve(v.intern_key()));
    case ValueTag::NativeFn:
      return Value::opaque("native-fn");
    default:
      return Value::nil();
  }
}

// The host value of a heap object that is no string and no collection: a regular expression
// (sharing the compiled expression), or the label of a machine object that cannot leave its
// machine. Nil for strings and collections.
Value object_to_host(const HeapObject& obj) {
  switch (obj.kind()) {
    case HeapKind::Closure:
    case HeapKind::ClosureTemplate:
      return Value::opaque("closure");
    case HeapKind::Continuation:
      return Value::opaque("continuation");
    case HeapKind::Atom:
      return Value::opaque("atom");
    case HeapKind::Optic:
      return Value::opaque("optic");
    case HeapKind::KeyBox:
      return Value::opaque("keybox");
    case HeapKind::Regex:
      return Value::regex(*obj.as_regex());
    case HeapKind::Effect:
      return Value::opaque("effect");
    case HeapKind::Variant:
      return Value::opaque("variant(tag=" + std::to_string(obj.as_variant()->tag) + ")");
    case HeapKind::String:
    case HeapKind::Seq:
    case HeapKind::Set:
    case HeapKind::Map:
      break;
  }
  return Value::nil();
}

// ---- Sizing for a receiver ----------------------------------------------------------------

// A collection whose objects at one place come to this many bytes or more is sized once and
// its sum kept for the places where it is met again; a smaller one is counted again at each.
constexpr uint64_t kSizedAlone = 4096;

// Whether the objects that a receiver makes for a machine value (converted as FromVm below
// converts it) fit the receiver's limit: every part counted at every place it occurs, as the
// receiver makes it there, and what the receiver makes once (keywords, the texts of map keys,
// long texts, texts held in several places: see ReceiverSizes) counted once. A collection met
// again adds the sum kept for it (kSizedAlone), so shared collections cost one walk and
// versions that share their nodes one walk each; the walk stops as soon as the sum passes the
// limit, and since every part at a place takes a slot of its collection's object at least (8
// bytes on CPython), it counts at most one part for each slot's bytes of the limit. Reads the
// machine only; allocates its work list and tables.
class ReceiverSizing {
 public:
  ReceiverSizing(const vm::VM& machine, const ReceiverSizes& receiver)
      : vm_(machine), receiver_(receiver), limit_(receiver.limit()) {}

  bool fits(VMValue root) {
    if (!count(root, false)) return false;
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      bool is_key = false;
      const std::optional<VMValue> part = std::visit(
          [&is_key](auto& c) {
            return next_part<std::optional<VMValue>>(c, is_key, [](VMValue e) { return e; });
          },
          top.cursor);
      if (!part) {
        const uint64_t key = top.key;
        const uint64_t bytes = top.bytes;
        stack_.pop_back();
        if (bytes >= kSizedAlone) sized_.emplace(key, bytes);
        if (!stack_.empty()) stack_.back().bytes = add(stack_.back().bytes, bytes);
        continue;
      }
      if (!count(*part, is_key)) return false;
    }
    return true;
  }

 private:
  struct Frame {
    uint64_t key;  // the collection's packed heap key
    std::variant<SeqCursor, MapCursor, SetCursor> cursor;
    uint64_t bytes;  // of the objects made at this place for it and its parts counted so far
  };

  static uint64_t add(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
  }

  // Objects made at the place being walked: added to the innermost collection's sum and the
  // whole. False once the whole passes the limit.
  bool at_place(uint64_t bytes) {
    if (!stack_.empty()) stack_.back().bytes = add(stack_.back().bytes, bytes);
    return once(bytes);
  }
  // An object made once for the whole value.
  bool once(uint64_t bytes) {
    total_ = add(total_, bytes);
    return total_ <= limit_;
  }

  // Counts `v` at one place (`map_key`: it keys a map), or opens a frame over a collection not
  // sized before. False once the whole passes the limit.
  bool count(VMValue v, bool map_key) {
    bool fits = true;
    if (immediate_to_host(v, [&](const Value& host) { fits = at_place(receiver_.part(host)); })) {
      return fits;
    }
    if (v.tag() == ValueTag::Keyword) {
      if (!keywords_.insert(v.intern_key().index).second) return true;
      return once(receiver_.keyword(vm_.interner().resolve(v.intern_key())));
    }
    if (v.tag() != ValueTag::HeapRef) return at_place(receiver_.part(scalar_to_host(vm_, v)));
    const HeapObject* obj = vm_.heap().get(v.heap_key());
    if (obj == nullptr) return at_place(receiver_.part(Value::nil()));
    const uint64_t key = v.heap_key().packed();
    switch (obj->kind()) {
      case HeapKind::String:
        return text(key, obj->as_string()->view(), map_key);
      case HeapKind::Seq: {
        const vm::SeqData* s = obj->as_seq();
        return open(key, s->kind == SeqKind::List ? Kind::List : Kind::Vector, s->data.size(),
                    [] { return false; }, SeqCursor{s->data.begin(), s->data.end()});
      }
      case HeapKind::Set: {
        const vm::VMSet* s = obj->as_set();
        return open(key, Kind::Set, s->size(), [] { return false; },
                    SetCursor{s->begin(), s->end()});
      }
      case HeapKind::Map: {
        const vm::VMMap* m = obj->as_map();
        return open(key, Kind::Map, m->size(), [&] { return text_keys(*m); },
                    MapCursor{m->begin(), m->end(), false});
      }
      default:
        return at_place(receiver_.part(object_to_host(*obj)));
    }
  }

  // A collection of `parts` parts at one place: the sum kept for it, or its own objects and a
  // frame over its parts. `text_keys` tells whether every key is a string.
  template <class TextKeys, class Cursor>
  bool open(uint64_t key, Kind kind, size_t parts, TextKeys text_keys, Cursor cursor) {
    if (auto it = sized_.find(key); it != sized_.end()) return at_place(it->second);
    const uint64_t own = receiver_.collection(kind, parts, parts != 0 && text_keys());
    if (parts != 0) stack_.push_back(Frame{key, cursor, 0});
    return at_place(own);
  }

  // A string at one place: made once per text when it keys a map or is long, once per object
  // when longer than a host value keeps inline, else at every place.
  bool text(uint64_t key, std::string_view text, bool map_key) {
    const bool long_text = text.size() >= SharedString::kLongText;
    if (map_key && !long_text) {
      if (!key_texts_.insert(text).second) return true;
    } else if (text.size() <= Value::kInlineText) {
      return at_place(receiver_.text(text_extent(text)));
    } else if (!text_objects_.insert(key).second ||
               (long_text && !long_texts_.insert(HashedText(text)).second)) {
      return true;
    }
    return once(receiver_.text(text_extent(text)));
  }

  bool text_keys(const vm::VMMap& m) const {
    for (const auto& entry : m) {
      const VMValue k = entry.first;
      if (k.tag() != ValueTag::HeapRef) return false;
      const HeapObject* obj = vm_.heap().get(k.heap_key());
      if (obj == nullptr || obj->kind() != HeapKind::String) return false;
    }
    return true;
  }

  const vm::VM& vm_;
  const ReceiverSizes& receiver_;
  const uint64_t limit_;
  uint64_t total_ = 0;  // of every object counted so far
  std::vector<Frame> stack_;
  FastHashMap<uint64_t, uint64_t> sized_;  // kept sums of collections, by packed heap key
  // What is made once, counted: keywords by name, texts by the text (map keys and long texts,
  // views into the machine's strings) or by packed heap key.
  FastHashSet<uint32_t> keywords_;
  FastHashSet<std::string_view> key_texts_;
  HashedTexts long_texts_;
  FastHashSet<uint64_t> text_objects_;
};

// ---- The conversion ----------------------------------------------------------------------

// A collection of this many parts or more is remembered from its first meeting: one table
// entry is nothing beside its parts.
constexpr size_t kRememberedParts = 4096;
// What the host value takes, about, per part of a collection and per box (a collection's or a
// text's), for the trigger of the sizing below.
constexpr uint64_t kHostPartBytes = 32;
constexpr uint64_t kHostBoxBytes = 64;

// The host bytes built at which the whole value is sized: a sixteenth of the memory budget, at
// most 64 MiB, so an ordinary result is never sized and a refused one has taken little.
uint64_t sized_at() { return std::min<uint64_t>(memory::budget() / 16, uint64_t{64} << 20); }

// Rebuilds the machine value as a host value. The machine is only read, so the persistent
// collections walked stay intact. A collection object met again within one conversion gives
// the host value already built for it (host values are immutable, so sharing is invisible)
// once the conversion remembers: from the start for a large collection (kRememberedParts),
// for the others once more collections and texts have been converted than the heap holds
// objects (only a value that reaches some object along several paths gets there, so a value
// without sharing converts without the bookkeeping) or once the host value built passes
// sized_at(). The work and the memory then stay proportional to the machine objects reached,
// even where a value reaches one object along many paths (a vector of n copies of itself nested
// n deep, or the descendants of a deep value listed side by side). At sized_at(), a conversion
// for a receiver sizes the whole value (ReceiverSizing) and gives up if it does not fit.
class FromVm : public HostTreeBuilder<FromVm, std::optional<VMValue>, SeqCursor, MapCursor,
                                      SetCursor> {
 public:
  FromVm(const vm::VM& machine, const ReceiverSizes* receiver)
      : vm_(machine),
        receiver_(receiver),
        plain_limit_(machine.heap().live_count()),
        sized_at_(sized_at()) {}

  // The host value, or nothing when the receiver refuses it.
  std::optional<Value> run(VMValue root) {
    root_ = root;
    Value out = walk(root);
    if (refused_) return std::nullopt;
    return out;
  }

  static std::optional<VMValue> child_of(VMValue element) { return element; }
  bool start(std::optional<VMValue> child, Value& out) { return start(*child, out); }

  // Converts a value without parts into `out` (false), or opens a frame for a non-empty
  // collection (true).
  bool start(VMValue v, Value& out) {
    if (immediate_to_host(v, out)) return false;
    if (v.tag() != ValueTag::HeapRef) {
      out = scalar_to_host(vm_, v);
      return false;
    }
    const HeapObject* obj = vm_.heap().get(v.heap_key());
    if (obj == nullptr) {  // a stale reference refers to nothing
      out = Value::nil();
      return false;
    }
    // The object's name in `built_`: its packed key plus one (0 names nothing).
    const uint64_t key = v.heap_key().packed() + 1;
    switch (obj->kind()) {
      case HeapKind::String:
        text(key, obj->as_string()->view(), out);
        return false;
      case HeapKind::Seq: {
        const vm::SeqData* s = obj->as_seq();
        const Kind kind = s->kind == SeqKind::List ? Kind::List : Kind::Vector;
        if (s->data.empty()) {
          out = kind == Kind::List ? Value::list(ValueVector()) : Value::vector(ValueVector());
          return false;
        }
        return open(kind, SeqCursor{s->data.begin(), s->data.end()}, s->data.size(), key, out);
      }
      case HeapKind::Set: {
        const vm::VMSet* s = obj->as_set();
        if (s->empty()) {
          out = Value::set(ValueSet());
          return false;
        }
        return open(Kind::Set, SetCursor{s->begin(), s->end()}, s->size(), key, out);
      }
      case HeapKind::Map: {
        const vm::VMMap* m = obj->as_map();
        if (m->empty()) {
          out = Value::map(ValueMap());
          return false;
        }
        return open(Kind::Map, MapCursor{m->begin(), m->end(), false}, m->size(), key, out);
      }
      default:
        out = object_to_host(*obj);
        return false;
    }
  }

  void remember(uint64_t memo, const Value& v) { built_.emplace(memo, v); }

 private:
  // Opens a frame over a collection of `parts` parts (true), or gives the host value built for
  // it before (false); nil (false) when the conversion gives up.
  template <class Cursor>
  bool open(Kind kind, Cursor cursor, size_t parts, uint64_t key, Value& out) {
    const bool remembered = parts >= kRememberedParts || remembering();
    if (remembered) {
      if (auto it = built_.find(key); it != built_.end()) {
        out = it->second;
        return false;
      }
    }
    if (!grow(kHostBoxBytes + kHostPartBytes * parts)) {
      out = Value::nil();
      return false;
    }
    push(kind, cursor, remembered || remembering_all() ? key : 0);
    return true;
  }

  // A string's host text into `out`. A text kept inline costs no more than a reference; a
  // longer one is copied once per object where the conversion remembers, and a long one
  // (SharedString::kLongText bytes or more) once per text wherever it is (a map's key is the
  // machine's canonical copy of its text, another object than the same text among the values):
  // the host value's later places share it. Nil when the conversion gives up.
  void text(uint64_t key, std::string_view text, Value& out) {
    if (text.size() <= Value::kInlineText) {
      out = Value::string(text);
      return;
    }
    const bool long_text = text.size() >= SharedString::kLongText;
    if (!long_text && !remembering()) {
      made_text(text, out);
      return;
    }
    if (auto it = built_.find(key); it != built_.end()) {
      out = it->second;
      return;
    }
    std::optional<size_t> hash;  // of a long text, once taken
    if (long_text) {
      if (const Value* same = long_text_made(text, hash)) {
        out = *same;
        built_.emplace(key, out);
        return;
      }
    }
    if (!made_text(text, out)) return;
    built_.emplace(key, out);
    if (long_text) {
      long_by_buffer_.emplace(text.data(), out);
      if (long_by_buffer_.size() > 1) {
        long_by_text_.emplace(hash ? HashedText(out.text(), *hash) : HashedText(out.text()), out);
      }
    }
  }

  // The host text made before for a long text equal to `text`, or null. Objects often share
  // their buffer (a map's key shares its value's, unless the machine held the key's text
  // before); other equal texts are found by their text, which is hashed only once the value
  // has shown two buffers of long texts, so one long text costs no pass over it.
  // Sets `hash` to the text's hash where it takes it.
  const Value* long_text_made(std::string_view text, std::optional<size_t>& hash) {
    if (auto it = long_by_buffer_.find(text.data()); it != long_by_buffer_.end()) {
      return &it->second;
    }
    if (long_by_buffer_.empty()) return nullptr;
    if (long_by_text_.empty()) {
      for (const auto& [buffer, made] : long_by_buffer_) {
        long_by_text_.emplace(HashedText(made.text()), made);
      }
    }
    const HashedText hashed(text);
    hash = hashed.hash;
    auto it = long_by_text_.find(hashed);
    return it == long_by_text_.end() ? nullptr : &it->second;
  }

  bool made_text(std::string_view text, Value& out) {
    if (!grow(kHostBoxBytes + text.size())) {
      out = Value::nil();
      return false;
    }
    out = Value::string(text);
    return true;
  }

  // Whether the collection or text about to be converted is remembered (see the class).
  bool remembering() {
    if (converted_ > plain_limit_) return true;
    ++converted_;
    return false;
  }
  bool remembering_all() const { return converted_ > plain_limit_; }

  // Counts host bytes about to be built. At the first pass of sized_at_ the conversion
  // remembers every collection and text from then on, and one for a receiver sizes the whole
  // value: false when the receiver refuses it, the walk halted.
  bool grow(uint64_t bytes) {
    built_bytes_ += bytes;
    return built_bytes_ <= sized_at_ || size_whole();
  }

  [[gnu::noinline]] bool size_whole() {
    sized_at_ = UINT64_MAX;
    converted_ = SIZE_MAX;  // remembering from now on
    if (receiver_ == nullptr || ReceiverSizing(vm_, *receiver_).fits(root_)) return true;
    refused_ = true;
    halt();
    return false;
  }

  const vm::VM& vm_;
  const ReceiverSizes* receiver_;  // null: every value converted whole
  VMValue root_;
  // Host values of the collections finished so far and of the longer texts, by packed heap key
  // plus one; the long texts also by their buffer and by their text (the host value's own).
  FastHashMap<uint64_t, Value> built_;
  FastHashMap<const char*, Value> long_by_buffer_;
  ByHashedText<Value> long_by_text_;
  size_t converted_ = 0;    // collections and boxed texts converted without remembering
  size_t plain_limit_ = 0;  // converted without remembering up to this many (set at the start)
  uint64_t built_bytes_ = 0;  // of the host value built, about (kHostPartBytes, kHostBoxBytes)
  uint64_t sized_at_;         // built_bytes_ at which the whole value is sized
  bool refused_ = false;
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
  return *FromVm(machine, nullptr).run(value);
}

std::optional<Value> Value::from_vm(const vm::VM& machine, vm::VMValue value,
                                    const ReceiverSizes& receiver) {
  Value out;
  if (immediate_to_host(value, out)) return out;
  return FromVm(machine, &receiver).run(value);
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
