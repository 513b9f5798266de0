// Conversions between host values and Python objects (value_to_py, py_to_value), without
// recursion. Tested by tests/python/test_parse_edn.py, tests/python/test_convert.py and, against
// the memory budget, tests/python/test_memory_limit.py.
#include "embed/convert.h"

#include <cstdint>
#include <new>
#include <numeric>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/support/assert.h"
#include "core/support/fast_hash_map.h"
#include "core/support/memory_budget.h"
#include "core/support/shared_string.h"
#include "embed/host_builder.h"
#include "embed/host_cursor.h"
#include "embed/python.h"

namespace tarvolk::embed {
namespace {

using Kind = Value::Kind;

// Parts converted, in either direction, between two looks at pending signals.
constexpr uint32_t kSignalInterval = 8192;

// ===========================================================================
// Host value -> Python

// The Python object of a nil, boolean, integer or float, which need no conversion state:
// true with `out` set (null with the error set when Python fails), false for other kinds.
bool simple_to_py(const Value& v, OwnedRef& out) {
  switch (v.kind()) {
    case Kind::Nil:
      out = OwnedRef::incref(Py_None);
      return true;
    case Kind::Bool:
      out = OwnedRef::incref(v.as_bool() ? Py_True : Py_False);
      return true;
    case Kind::Int:
      out = OwnedRef::steal(PyLong_FromLongLong(v.as_int()));
      return true;
    case Kind::Float:
      out = OwnedRef::steal(PyFloat_FromDouble(v.as_float()));
      return true;
    default:
      return false;
  }
}

// ===========================================================================
// What the Python objects take
//
// The bytes of each kind of object that the conversion to Python makes (saturating), for the
// size of a result (see "Size of the result" below). tests/python/test_memory_limit.py holds
// the estimate within 15% of what the objects really take, shape by shape, on both
// interpreters.
//
// CPython (64-bit): each object's structure as the interpreter's headers declare it, with the
// collector's header before each object that it tracks (lists, dicts, sets, fractions), and the
// separately allocated item array of a list or table of a dict or set, grown as the interpreter
// grows it while the conversion fills it; every allocation as its allocator hands it out
// (pymalloc's 16-byte blocks up to 512 bytes, malloc's chunks beyond). Shared objects cost
// nothing: None, True, False, the integers -5..256, the empty str and those of one Latin-1
// character.
// PyPy: each object made through its C-API layer is paired with one of the interpreter's own,
// small integers included, and what it discards while making them stays until its collector
// runs. The figures are what resident memory grows by, per object and per part, in a process
// that makes values of several hundred megabytes (PyPy 7.3).

namespace pysize {

uint64_t add(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}
uint64_t mul(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

#if defined(PYPY_VERSION)
constexpr uint64_t kList = 293;          // a list's object
constexpr uint64_t kListSlot = 16;       // per element
constexpr uint64_t kDict = 525;          // a dict's object and table
constexpr uint64_t kDictEntry = 8;       // per entry
constexpr uint64_t kFrozenset = 578;     // a frozenset's object and table, the gathering list
constexpr uint64_t kSetMember = 27;      // per member
constexpr uint64_t kEmpty = 162;         // an empty list, dict or frozenset
// Members of a large frozenset are gathered in a list that lives until the frozenset is made,
// and the objects made for them stay until the collector runs.
constexpr uint64_t kLargeSet = 4096;
constexpr uint64_t kLargeSetMember = 278;
constexpr uint64_t kInt = 262;
constexpr uint64_t kFloat = 204;
constexpr uint64_t kFraction = 905;      // with its two ints
constexpr uint64_t kKeyword = 256;       // besides its name
constexpr uint64_t kPattern = 1024;      // besides its pattern's str
constexpr uint64_t kStr = 537;           // a str's objects, besides its text
// A text longer than this is allocated outside the young generation, and so are the copies
// made while the str is made.
constexpr uint64_t kLargeText = 64 * 1024;
#else
constexpr uint64_t kGcHeader = 2 * sizeof(void*);  // PyGC_Head, before each tracked object
constexpr uint64_t kPattern = 512;       // a compiled pattern, besides its pattern's str

// What the allocator hands out for a request of `n` bytes.
constexpr uint64_t allocated(uint64_t n) {
  if (n <= 512) return n == 0 ? 16 : (n + 15) & ~uint64_t{15};  // pymalloc
  return n > UINT64_MAX - 23 ? UINT64_MAX : (n + 8 + 15) & ~uint64_t{15};  // malloc's chunk
}

// An int's: a header (reference count, type, size) and one 30-bit digit per 30 bits.
constexpr uint64_t int_digits(uint64_t digits) {
  return allocated(sizeof(PyObject) + sizeof(Py_ssize_t) + 4 * digits);
}
uint64_t int_value(int64_t v) {
  if (static_cast<uint64_t>(v) + 5 <= 261) return 0;  // -5..256
  const uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  static_assert(int_digits(1) == int_digits(2));
  return magnitude < (uint64_t{1} << 60) ? int_digits(2) : int_digits(3);
}
#endif

// A list of `k` elements, made by PyList_New(k).
uint64_t list(uint64_t k) {
#if defined(PYPY_VERSION)
  return k == 0 ? kEmpty : add(kList, mul(kListSlot, k));
#else
  const uint64_t object = allocated(kGcHeader + sizeof(PyListObject));
  return k == 0 ? object : add(object, allocated(mul(k, sizeof(PyObject*))));
#endif
}

// A dict filled with `k` entries one by one; `str_keys`: every key is a str.
uint64_t dict(uint64_t k, [[maybe_unused]] bool str_keys) {
#if defined(PYPY_VERSION)
  return k == 0 ? kEmpty : add(kDict, mul(kDictEntry, k));
#else
  const uint64_t object = allocated(kGcHeader + sizeof(PyDictObject));
  if (k == 0) return object;  // the empty dict shares the interpreter's empty table
  // The table starts with 8 slots and doubles whenever the entries would pass two thirds of
  // it; besides its slots' indices (1, 2, 4 or 8 bytes each) it holds two thirds of an entry
  // per slot: a key's hash, key and value (the hash is left out for str keys since 3.11).
  uint64_t slots = 8;
  while (slots * 2 / 3 < k) slots <<= 1;
  const uint64_t index = slots <= 0x80 ? 1 : slots <= 0x8000 ? 2 : slots <= 0x80000000 ? 4 : 8;
#if PY_VERSION_HEX >= 0x030B0000
  const uint64_t header = 32;
  const uint64_t entry = str_keys ? 2 * sizeof(PyObject*) : 3 * sizeof(PyObject*);
#else
  const uint64_t header = 40;
  const uint64_t entry = 3 * sizeof(PyObject*);
#endif
  return add(object, allocated(add(header + slots * index, mul(slots * 2 / 3, entry))));
#endif
}

// A frozenset of `k` distinct members, made from the list of them.
uint64_t frozenset(uint64_t k) {
#if defined(PYPY_VERSION)
  if (k == 0) return kEmpty;
  return add(kFrozenset, mul(k < kLargeSet ? kSetMember : kLargeSetMember, k));
#else
  // The object holds a table of 8 entries (hash and key); adding members grows the table to a
  // power of two above four times the members (twice past 50,000) once three fifths of it are
  // filled.
  const uint64_t object = allocated(kGcHeader + sizeof(PySetObject));
  uint64_t slots = 8;
  for (;;) {
    const uint64_t resize_at = ((slots - 1) * 3 + 4) / 5;  // members that fill three fifths
    if (k < resize_at) break;
    const uint64_t wanted = resize_at > 50000 ? resize_at * 2 : resize_at * 4;
    slots = 8;
    while (slots <= wanted) slots <<= 1;
  }
  return slots == 8 ? object : add(object, allocated(mul(slots, 2 * sizeof(PyObject*))));
#endif
}

// An int or a float (None, True and False are shared).
uint64_t number(const Value& v) {
#if defined(PYPY_VERSION)
  return v.is(Value::Kind::Int) ? kInt : v.is(Value::Kind::Float) ? kFloat : 0;
#else
  if (v.is(Value::Kind::Int)) return int_value(v.as_int());
  return v.is(Value::Kind::Float) ? allocated(sizeof(PyFloatObject)) : 0;
#endif
}

// A fractions.Fraction (an object of two slots) and its two ints.
uint64_t fraction([[maybe_unused]] Value::RatioParts r) {
#if defined(PYPY_VERSION)
  return kFraction;
#else
  return allocated(kGcHeader + sizeof(PyObject) + 2 * sizeof(PyObject*)) + int_value(r.numer) +
         int_value(r.denom);
#endif
}

// A tarvolk.Keyword of `name` (its name is held as C++ text), made once per conversion.
uint64_t keyword(std::string_view name) {
#if defined(PYPY_VERSION)
  return add(kKeyword, name.size());
#else
  const uint64_t text = name.size() < 16 ? 0 : allocated(name.size() + 1);
  return allocated(sizeof(PyObject) + sizeof(std::string) + sizeof(Py_hash_t)) + text;
#endif
}

// A str of a text with extent `e`. CPython stores one, two or four bytes per character, as the
// widest character needs, after a header (shorter for ASCII). PyPy keeps the UTF-8 text twice
// and, in the object its C-API layer pairs with the str, a copy of one, two or four bytes per
// character; a large text beyond ASCII has two more of that width while it is made.
uint64_t str(const TextExtent& e) {
  const uint64_t width = e.widest <= 0xff ? 1 : e.widest <= 0xffff ? 2 : 4;
#if defined(PYPY_VERSION)
  const uint64_t per_char = e.widest > 0x7f && e.bytes > kLargeText ? 3 * width : width;
  return add(add(kStr, mul(e.bytes, 2)), mul(e.chars, per_char));
#else
  if (e.chars == 0 || (e.chars == 1 && e.widest <= 0xff)) return 0;
  const uint64_t header =
      e.widest <= 0x7f ? sizeof(PyASCIIObject) : sizeof(PyCompactUnicodeObject);
  if (e.chars < (uint64_t{1} << 56)) [[likely]] return allocated(header + (e.chars + 1) * width);
  return allocated(add(header, mul(add(e.chars, 1), width)));
#endif
}

// A part without parts made at one place (not once per conversion): a number, a fraction, the
// str of a text (a string, symbol or label), a compiled pattern with its pattern's str.
uint64_t part(const Value& v) {
  switch (v.kind()) {
    case Kind::Nil:
    case Kind::Bool:
    case Kind::Int:
    case Kind::Float:
      return number(v);
    case Kind::Ratio:
      return fraction(v.as_ratio());
    case Kind::Regex:
      return add(kPattern, str(text_extent(v.regex().pattern())));
    case Kind::List:
    case Kind::Vector:
    case Kind::Map:
    case Kind::Set:
      return 0;  // sized by collection()
    default:
      return str(text_extent(v.text()));
  }
}

// The own objects of a list, dict (`str_keys`: every key a str) or frozenset of `k` parts.
uint64_t collection(Kind kind, uint64_t k, bool str_keys) {
  if (kind == Kind::Map) return dict(k, str_keys);
  return kind == Kind::Set ? frozenset(k) : list(k);
}

}  // namespace pysize

// The message of the budget's refusal of a result, naming what is too large and the budget.
std::string over_budget_text(const char* what, const char* objects) {
  return std::string("value too large to ") + what + ": its " + objects +
         " would take more than the memory budget of " + std::to_string(memory::budget() >> 20) +
         " MiB";
}

// The budget's refusal of a result: MemoryError with over_budget_text. Always false.
bool refuse_over_budget(const char* what, const char* objects) {
  PyErr_SetString(PyExc_MemoryError, over_budget_text(what, objects).c_str());
  return false;
}

// The sizes of the Python objects that value_to_py makes, for conversions from the machine
// (Value::from_vm): what ToPython counts, part by part, and its refusal.
class PythonSizes final : public ReceiverSizes {
 public:
  uint64_t limit() const override { return memory::budget(); }
  uint64_t part(const Value& v) const override { return pysize::part(v); }
  uint64_t text(const TextExtent& e) const override { return pysize::str(e); }
  uint64_t keyword(std::string_view name) const override { return pysize::keyword(name); }
  uint64_t collection(Kind kind, uint64_t parts, bool text_keys) const override {
    return pysize::collection(kind, parts, text_keys);
  }
  std::string refusal() const override { return over_budget_text("convert", "Python objects"); }
  // As a callback's failure reports the MemoryError that value_to_py raises.
  std::string callback_refusal() const override { return "MemoryError: " + refusal(); }
};

// Walks the value depth-first with an explicit stack: one frame per collection being filled.
class ToPython {
 public:
  OwnedRef run(const Value& root) {
    root_ = &root;
    bool opened = false;
    OwnedRef obj;
    if (!start(root, obj, opened)) return {};
    if (!opened) return obj;
    while (!stack_.empty()) {
      // A large result: pending signal handlers run now and then, and one that raises ends it.
      if (--signal_countdown_ == 0) {
        signal_countdown_ = kSignalInterval;
        if (!check_signals()) return {};
      }
      bool is_key = false;
      const Value* child = stack_.back().cursor.next(is_key);
      if (child == nullptr) {
        OwnedRef done = finish(stack_.back());
        stack_.pop_back();
        if (!done || !deliver(std::move(done))) return {};
        continue;
      }
      if (is_key && becomes_unhashable(*child)) return refuse_unhashable(*child);
      // A text that keys a dict is made once per conversion: records repeat their keys.
      const Frame& parent = stack_.back();
      if (parent.kind == Kind::Map && !parent.key && child->is(Kind::String)) {
        ++parts_;
        if (long_text(*child)) {  // shared with the places that hold it as a value
          OwnedRef key = shared_text(*child);
          if (!key || !deliver(std::move(key))) return {};
          continue;
        }
        bool made = false;
        OwnedRef key = shared_.key_text(child->text(), &made);
        if (!key || (made && !count(once_bytes(*child))) || !deliver(std::move(key))) return {};
        continue;
      }
      OwnedRef part;
      if (!start(*child, part, opened)) return {};
      if (!opened && !deliver(std::move(part))) return {};
    }
    return std::move(result_);
  }

  // The parts converted: the Python objects made or shared, and the estimated bytes of those
  // made.
  size_t parts() const { return parts_; }
  uint64_t made_bytes() const { return made_bytes_; }

 private:
  struct Frame {
    Kind kind;
    OwnedRef obj;  // the list (List, Vector, and the members of a Set) or dict being filled
    Py_ssize_t index;
    OwnedRef key;  // Map: the converted key waiting for its value
    HostCursor cursor;
  };

  // Converts a value without parts into `out`, or opens a frame for a non-empty collection
  // (`opened`), counting the objects made (see "Size of the result"). False with a Python error
  // set on failure.
  bool start(const Value& v, OwnedRef& out, bool& opened) {
    opened = false;
    ++parts_;
    if (simple_to_py(v, out)) {
      if (!count(pysize::number(v))) return false;
      return static_cast<bool>(out);
    }
    return start_boxed(v, out, opened);
  }

  // start() for a value with a payload (out of line: the walk's common case stays small).
  // Each kind counts its objects (see "Size of the result") before they are made, but a str of
  // kCountedFirst bytes or fewer once made (one such str past the estimate at most).
  [[gnu::noinline]] bool start_boxed(const Value& v, OwnedRef& out, bool& opened) {
    if (is_collection(v) && !sized_ && !count_collection(v)) return false;
    switch (v.kind()) {
      case Kind::Nil:
      case Kind::Bool:
      case Kind::Int:
      case Kind::Float:
        TVK_UNREACHABLE();  // converted by simple_to_py
      case Kind::Ratio:
        if (!count(pysize::fraction(v.as_ratio()))) return false;
        out = make_fraction(v.as_ratio());
        return static_cast<bool>(out);
      case Kind::String:
        if (made_once(v, false)) {
          out = shared_text(v);
          return static_cast<bool>(out);
        }
        [[fallthrough]];
      case Kind::Symbol:
      case Kind::Opaque:
        return make_text(v.text(), out);
      case Kind::Keyword: {
        bool made = false;
        out = shared_.keyword(v.text(), &made);
        return out && (!made || count(once_bytes(v)));
      }
      case Kind::Regex:
        if (!count(own_bytes(v, false))) return false;
        out = compile_pattern(v.regex().pattern());
        return static_cast<bool>(out);
      case Kind::List:
      case Kind::Vector: {
        const ValueVector& items = v.items();
        out = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
        if (!out) return false;
        if (items.empty()) return true;
        open(v.kind(), std::move(out), HostCursor(items));
        opened = true;
        return true;
      }
      case Kind::Map: {
        const ValueMap& entries = v.entries();
        out = OwnedRef::steal(PyDict_New());
        if (!out) return false;
        if (entries.empty()) return true;
        open(Kind::Map, std::move(out), HostCursor(entries));
        opened = true;
        return true;
      }
      case Kind::Set: {
        const ValueSet& members = v.members();
        if (members.empty()) {
          out = OwnedRef::steal(PyFrozenSet_New(nullptr));
          return static_cast<bool>(out);
        }
        // Every member is converted first; the frozenset is made when the frame closes.
        out = OwnedRef::steal(PyList_New(static_cast<Py_ssize_t>(members.size())));
        if (!out) return false;
        open(Kind::Set, std::move(out), HostCursor(members));
        opened = true;
        return true;
      }
    }
    PyErr_SetString(PyExc_SystemError, "tarvolk internal fault: unknown host value kind");
    return false;
  }

  // ---- Size of the result ---------------------------------------------------------------
  //
  // Lists and dicts are mutable, so a collection that the value holds in several places (the
  // machine shares equal parts) becomes a separate Python object at each place, and a value
  // can expand far beyond its own size (a vector of two copies of a vector of two copies of
  // ... nested 60 deep has 2^60 elements). The conversion therefore estimates the bytes of
  // every Python object it makes, each part counted at every place it occurs and each object
  // made once per conversion (keywords, dict keys' texts, texts held in several places) once,
  // and fails with MemoryError when the estimate passes the memory budget (half of the
  // process's smallest limit; the result belongs to the other half, the host's), before it
  // is made. The walk counts each object before it makes it, which costs ordinary results
  // nothing more than an addition, until it meets a collection held in several places or the
  // estimate passes an eighth of the budget; there the whole value is sized at once
  // (expanded_bytes), so a value too large fails before any of its repetitions, and before
  // more than that eighth of its objects, is made, and the walk counts no more. The estimate
  // is the same however the value shares its parts.

  // The bytes of each object: see "What the Python objects take".

  static bool is_collection(const Value& v) {
    return v.is(Kind::List) || v.is(Kind::Vector) || v.is(Kind::Map) || v.is(Kind::Set);
  }

  // Whether `v`'s Python object is made once per conversion and shared by every place that
  // holds it (by the text's payload): a keyword, a text that keys a dict (`map_key`), a text
  // that the host value holds in several places, and every long text, which the host value
  // made from the machine's holds once wherever it appears, also inside a collection held in
  // several places (a str is immutable, so the sharing is invisible).
  static bool made_once(const Value& v, bool map_key) {
    if (v.is(Kind::Keyword)) return true;
    if (!v.is(Kind::String)) return false;
    const size_t size = v.text().size();
    return map_key || size >= SharedString::kLongText ||
           (size > Value::kInlineText && v.payload_shared());
  }

  // Whether `v` is a long text, made once per payload wherever it is, as a key too.
  static bool long_text(const Value& v) {
    return v.is(Kind::String) && v.text().size() >= SharedString::kLongText;
  }

  // A str of a text longer than this is counted before it is made, from the text's extent
  // (a pass over it); a shorter one once made, from the width the interpreter chose.
  static constexpr size_t kCountedFirst = 64 * 1024;

  // A new str of `text` into `out`, counted. False with a Python error set on failure.
  bool make_text(std::string_view text, OwnedRef& out) {
    const bool first = text.size() > kCountedFirst;
    if (first && !count(pysize::str(text_extent(text)))) return false;
    out = str_from_utf8(text);
    return out && (first || count(made_str_bytes(out.get(), text)));
  }

  // pysize::str of `str`, just made of `text`. CPython tells the width it chose.
  static uint64_t made_str_bytes(PyObject* str, std::string_view text) {
#if defined(PYPY_VERSION)
    (void)str;
    return pysize::str(text_extent(text));
#else
    const auto chars = static_cast<uint64_t>(PyUnicode_GET_LENGTH(str));
    const unsigned kind = PyUnicode_KIND(str);
    const uint32_t widest = PyUnicode_IS_ASCII(str) ? 0x7f
                            : kind == PyUnicode_1BYTE_KIND ? 0xff
                            : kind == PyUnicode_2BYTE_KIND ? 0xffff
                                                           : 0x10ffff;
    return pysize::str(TextExtent{text.size(), chars, widest});
#endif
  }

  // The bytes of the object that made_once tells is made once for `v`.
  static uint64_t once_bytes(const Value& v) {
    return v.is(Kind::Keyword) ? pysize::keyword(v.text()) : pysize::str(text_extent(v.text()));
  }

  // Whether every key of the map is a text: its dict then keys a table of str keys.
  static bool text_keys(const ValueMap& entries) {
    for (const auto& entry : entries) {
      if (!entry.first.is(Kind::String)) return false;
    }
    return true;
  }

  // The estimated bytes of the Python objects made afresh at one place for `v` alone: for a
  // collection its own object and table, not its parts; nothing for one made once
  // (made_once; `map_key`: `v` keys a map).
  static uint64_t own_bytes(const Value& v, bool map_key) {
    if (made_once(v, map_key)) return 0;
    switch (v.kind()) {
      case Kind::List:
      case Kind::Vector:
        return pysize::list(v.items().size());
      case Kind::Map:
        return pysize::dict(v.entries().size(), text_keys(v.entries()));
      case Kind::Set:
        return pysize::frozenset(v.members().size());
      default:
        return pysize::part(v);
    }
  }

  // The collection's payload, which names it for the conversion.
  static const void* payload_of(const Value& v) {
    if (v.is(Kind::Map)) return &v.entries();
    if (v.is(Kind::Set)) return &v.members();
    return &v.items();
  }

  static HostCursor cursor_of(const Value& v) {
    if (v.is(Kind::Map)) return HostCursor(v.entries());
    if (v.is(Kind::Set)) return HostCursor(v.members());
    return HostCursor(v.items());
  }

  // The estimated bytes of the Python objects made for the collection `root` and all its
  // parts, each counted at every place it occurs and those made once counted once (saturating
  // at UINT64_MAX). A collection held in several places is sized once and remembered by
  // payload, so the work is proportional to the value's own size whatever its repetitions.
  // Iterative; allocates its work list and tables.
  static uint64_t expanded_bytes(const Value& root) {
    struct Sizing {
      const Value* collection;
      HostCursor cursor;
      uint64_t bytes;  // its own and those of the parts sized so far, but those made once
    };
    FastHashMap<const void*, uint64_t> sized;
    // The objects made once: texts held in several places by payload, keywords and dict keys'
    // texts by their text.
    FastHashSet<const void*> shared_texts;
    FastHashSet<std::string_view> keywords;
    FastHashSet<std::string_view> key_texts;
    uint64_t once = 0;
    std::vector<Sizing> work;
    work.push_back(Sizing{&root, cursor_of(root), own_bytes(root, false)});
    for (;;) {
      Sizing& top = work.back();
      bool is_key = false;
      const Value* part = top.cursor.next(is_key);
      if (part == nullptr) {
        const Value& done = *top.collection;
        const uint64_t bytes = top.bytes;
        work.pop_back();
        if (work.empty()) return pysize::add(bytes, once);
        if (done.payload_shared()) sized.emplace(payload_of(done), bytes);
        work.back().bytes = pysize::add(work.back().bytes, bytes);
        continue;
      }
      if (!is_collection(*part)) {
        const bool map_key = is_key && top.collection->is(Kind::Map);
        if (!made_once(*part, map_key)) {
          top.bytes = pysize::add(top.bytes, own_bytes(*part, map_key));
          continue;
        }
        const bool first = part->is(Kind::Keyword)        ? keywords.insert(part->text()).second
                           : map_key && !long_text(*part) ? key_texts.insert(part->text()).second
                                     : shared_texts.insert(part->text().data()).second;
        if (first) once = pysize::add(once, once_bytes(*part));
        continue;
      }
      if (part->payload_shared()) {
        if (auto it = sized.find(payload_of(*part)); it != sized.end()) {
          top.bytes = pysize::add(top.bytes, it->second);
          continue;
        }
      }
      work.push_back(Sizing{part, cursor_of(*part), own_bytes(*part, false)});
    }
  }

  // Adds `bytes` to the estimate while the walk counts (before the value is sized). False
  // with MemoryError set when the estimate passes the budget.
  // (One object's estimate is far below 2^63 and the sum stays at most an eighth of the budget
  // plus one object until the value is sized, so a plain addition cannot overflow; once it is
  // sized the sum goes on in a counter that nothing reads, of objects really made.)
  bool count(uint64_t bytes) {
    made_bytes_ += bytes;
    estimated_ += bytes;
    return estimated_ <= size_at_ || size_whole();
  }

  // Sizes the whole value (and sets `sized_`). False with MemoryError set when the estimate
  // passes the budget.
  [[gnu::noinline]] bool size_whole() {
    sized_ = true;
    size_at_ = UINT64_MAX;
    if (is_collection(*root_)) estimated_ = expanded_bytes(*root_);  // else counted whole
    const bool fits = estimated_ <= limit_;
    estimated_ = 0;
    return fits || refuse_for_size();
  }

  // Counts the collection `v`, met by the walk before the value is sized: at the first one held
  // in several places the whole value is sized. False with MemoryError set when the estimate
  // passes the budget.
  [[gnu::noinline]] bool count_collection(const Value& v) {
    return v.payload_shared() ? size_whole() : count(own_bytes(v, false));
  }

  [[gnu::noinline]] static bool refuse_for_size() {
    return refuse_over_budget("convert", "Python objects");
  }

  // A set member or dict key that would become a list or dict, which Python cannot hash.
  static bool becomes_unhashable(const Value& v) {
    return v.is(Kind::List) || v.is(Kind::Vector) || v.is(Kind::Map);
  }

  // The interpreter's own TypeError for such a member or key, raised before any of it is made
  // (it may hold a great many parts). Always null.
  [[gnu::noinline, gnu::cold]] static OwnedRef refuse_unhashable(const Value& v) {
    OwnedRef probe = OwnedRef::steal(v.is(Kind::Map) ? PyDict_New() : PyList_New(0));
    if (probe && PyObject_Hash(probe.get()) != -1) {
      PyErr_SetString(PyExc_TypeError, "unhashable member");  // never: lists and dicts fail
    }
    return {};
  }

  void open(Kind kind, OwnedRef obj, HostCursor cursor) {
    stack_.push_back(Frame{kind, std::move(obj), 0, OwnedRef(), cursor});
  }

  // The finished object of a frame whose parts are all converted.
  static OwnedRef finish(Frame& f) {
    if (f.kind == Kind::Set) return OwnedRef::steal(PyFrozenSet_New(f.obj.get()));
    return std::move(f.obj);
  }

  // Hands a finished object to the frame being filled, or keeps it as the result.
  [[gnu::always_inline]] bool deliver(OwnedRef obj) {
    if (stack_.empty()) {
      result_ = std::move(obj);
      return true;
    }
    Frame& f = stack_.back();
    if (f.kind == Kind::Map) {
      if (!f.key) {
        f.key = std::move(obj);
        return true;
      }
      int rc = PyDict_SetItem(f.obj.get(), f.key.get(), obj.get());
      f.key.reset();
      obj.reset();
      return rc == 0;
    }
    PyList_SET_ITEM(f.obj.get(), f.index++, obj.release());
    return true;
  }

  OwnedRef make_fraction(Value::RatioParts r) {
    if (!fraction_) {
      fraction_ = import_attr("fractions", "Fraction");
      if (!fraction_) return {};
    }
    OwnedRef numer = OwnedRef::steal(PyLong_FromLongLong(r.numer));
    if (!numer) return {};
    OwnedRef denom = OwnedRef::steal(PyLong_FromLongLong(r.denom));
    if (!denom) return {};
    return OwnedRef::steal(
        PyObject_CallFunctionObjArgs(fraction_.get(), numer.get(), denom.get(), nullptr));
  }

  // A text held in several places becomes one str (strs are immutable, so sharing is
  // invisible): its payload's address names it for the conversion. Counted when made.
  OwnedRef shared_text(const Value& v) {
    const std::string_view text = v.text();
    if (auto it = shared_texts_.find(text.data()); it != shared_texts_.end()) {
      return OwnedRef::incref(it->second.get());
    }
    if (!count(once_bytes(v))) return {};
    OwnedRef made = str_from_utf8(text);
    if (made) shared_texts_.emplace(text.data(), OwnedRef::incref(made.get()));
    return made;
  }

  OwnedRef compile_pattern(std::string_view pattern) {
    if (!re_compile_) {
      re_compile_ = import_attr("re", "compile");
      if (!re_compile_) return {};
    }
    OwnedRef text = str_from_utf8(pattern);
    if (!text) return {};
    return OwnedRef::steal(PyObject_CallOneArg(re_compile_.get(), text.get()));
  }

  std::vector<Frame> stack_;
  OwnedRef result_;
  OwnedRef fraction_;    // fractions.Fraction, fetched at the first ratio
  OwnedRef re_compile_;  // re.compile, fetched at the first regular expression
  SharedTexts shared_;  // keywords and key texts: views into the value being converted
  FastHashMap<const char*, OwnedRef> shared_texts_;  // by the shared payload's text
  // Size of the result: the estimate in bytes, its limit, and whether the whole value has been
  // sized (the walk counts no more).
  const Value* root_ = nullptr;
  uint64_t estimated_ = 0;
  const uint64_t limit_ = memory::budget();
  uint64_t size_at_ = limit_ / 8;  // the estimate at which the whole value is sized
  bool sized_ = false;
  uint32_t signal_countdown_ = kSignalInterval;
  size_t parts_ = 0;
  uint64_t made_bytes_ = 0;  // of every object counted, the whole value's sizing aside
};

// Runs a walker over `root`, noting what it made or read for PyPy's collector (see python.h).
template <class Walker, class Root>
auto walk_noted(const Root& root) {
  Walker walker;
  auto out = walker.run(root);
  note_converted(walker.parts(), walker.made_bytes());
  return out;
}

}  // namespace

OwnedRef value_to_py(const Value& value) {
  try {
    switch (value.kind()) {
      case Kind::List:
      case Kind::Vector:
      case Kind::Map:
      case Kind::Set: {
        GcPause pause;
        return walk_noted<ToPython>(value);
      }
      default: {
        // Scalars without the walker's state: a small result converts at little cost.
        OwnedRef out;
        if (simple_to_py(value, out)) {
          note_converted(1);
          return out;
        }
        return walk_noted<ToPython>(value);
      }
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();  // the walk's own state ran out of memory; what it made is released
    return {};
  }
}

const ReceiverSizes& python_receiver() {
  static const PythonSizes sizes;
  return sizes;
}

bool text_within_budget(const TextExtent& text) {
  // The text and its str exist together for a moment.
  const uint64_t bytes = pysize::str(text);
  if (bytes <= memory::budget() && text.bytes <= memory::budget() - bytes) return true;
  return refuse_over_budget("display", "text");
}

// ===========================================================================
// Python -> host value

namespace {

// Walks the Python object depth-first with an explicit stack: one frame per container being
// converted. Each frame holds its own reference to its container and every child is held while
// it is converted, so Python code that runs meanwhile (an object's str()) cannot free them;
// list positions are checked against the list's current size at every step.
//
// An object that may be met again along another path is converted once: its host value is
// kept by identity (the table holds the object, so no other can take its address) and given
// again at every later meeting. The work and the memory are therefore proportional to the
// distinct objects, and parts that Python shares are shared by the host value, and so by the
// machine value made from it (Value::to_vm builds a shared payload once). A container met
// again while it is still being converted contains itself: RecursionError.
class FromPython {
 public:
  std::optional<Value> run(PyObject* root) {
    Value out;
    Step step = start(root, out);
    if (step == Step::Failed) return std::nullopt;
    if (step == Step::Done) return out;
    uint32_t countdown = kSignalInterval;
    while (!stack_.empty()) {
      // A long conversion: now and then pending signal handlers run (one that raises ends
      // it) and the memory account is looked at.
      if (--countdown == 0) {
        countdown = kSignalInterval;
        if (!check_signals() || !within_budget()) return std::nullopt;
      }
      OwnedRef child;
      const Next next = next_child(stack_.back(), child);
      if (next == Next::Failed) return std::nullopt;
      if (next == Next::End) {
        Value done = finish(stack_.back());
        pop_frame(done);
        deliver(std::move(done));
        continue;
      }
      Value part;
      step = start(child.get(), part);
      child.reset();
      if (step == Step::Failed) return std::nullopt;
      if (step == Step::Done) deliver(std::move(part));
    }
    return std::move(result_);
  }

  // The parts walked: the Python objects read, each of which PyPy may have made for the walk.
  size_t parts() const { return parts_; }
  static uint64_t made_bytes() { return 0; }

 private:
  enum class Step : uint8_t { Done, Opened, Failed };
  enum class Next : uint8_t { Child, End, Failed };
  enum class Source : uint8_t { List, Tuple, Dict, Items, Set };

  struct Frame {
    Source source;
    OwnedRef container;  // the list, tuple, dict or set being converted
    OwnedRef walk;       // what is walked: the container, its iterator (Set) or items (Items)
    Py_ssize_t pos = 0;
    OwnedRef pending;  // Dict, Items: the value waiting for its key to be converted
    HostParts parts;
    size_t entry = kNoEntry;  // the container's entry in `built_`, filled when it finishes
  };

  // An object that may be met again, and its host value once built.
  struct Built {
    OwnedRef obj;
    Value value;
    bool done = false;  // false while the object (a container) is being converted
  };
  static constexpr size_t kNoEntry = SIZE_MAX;

  // False with MemoryError set when the memory account is past the budget's limit, after the
  // engine running the conversion (if any) has collected. Looked at every kSignalInterval parts
  // and after each text the host value boxes, so a conversion overshoots the limit by a
  // bounded amount.
  static bool within_budget() {
    if (!memory::under_pressure() || !memory::over_limit_after_relief()) [[likely]] return true;
    PyErr_SetString(PyExc_MemoryError, memory::limit_text().c_str());
    return false;
  }

  // A text value. One longer than the host value keeps inline is boxed, counted against the
  // budget, and made once per object where reference counts tell which texts may be met again;
  // on PyPy, where they do not, at each meeting (a table entry for every text would cost
  // ordinary data more than the copies; the copies count against the memory budget).
  Step text_value(PyObject* obj, Value::Kind kind, std::string_view text, Value& out) {
    const bool boxed = text.size() > Value::kInlineText;
    auto make = [&](Value& v) {
      v = kind == Value::Kind::String ? Value::string(text) : Value::keyword(text);
      return !boxed || within_budget() ? Step::Done : Step::Failed;
    };
#if !defined(PYPY_VERSION)
    if (boxed) return once(obj, out, make);
#endif
    return make(out);
  }

  // Whether `obj`, met with one reference of the walk's own, may be met again: something
  // besides the place it was found in holds it. An object held only there is met once, as
  // that place is (the root, a container held once, or one remembered), so ordinary data made
  // fresh converts without the table. PyPy's counts include the interpreter's own share:
  // there every object asked about is remembered. A container met again while it is open is
  // also held by its frame, so it is always looked up.
  static bool may_meet_again(PyObject* obj) { return Py_REFCNT(obj) > 2; }

  // The entry of `obj` in the table, made now (`fresh`) when it has none: one lookup per
  // meeting.
  size_t entry_of(PyObject* obj, bool& fresh) {
    auto [it, inserted] = entries_.try_emplace(obj, built_.size());
    fresh = inserted;
    if (inserted) built_.push_back(Built{OwnedRef::incref(obj), Value(), false});
    return it->second;
  }

  // Converts `obj`, which has no parts to walk, into `out` with `convert` (a Step(Value&)), or
  // gives the value converted at an earlier meeting.
  template <class Convert>
  Step once(PyObject* obj, Value& out, Convert convert) {
    if (!may_meet_again(obj)) return convert(out);
    bool fresh = false;
    const size_t e = entry_of(obj, fresh);
    if (!fresh) {
      out = built_[e].value;
      return Step::Done;
    }
    const Step step = convert(out);
    if (step == Step::Done) {
      built_[e].value = out;
      built_[e].done = true;
    }
    return step;
  }

  Step start(PyObject* obj, Value& out) {
    ++parts_;
    if (obj == Py_None) {
      out = Value::nil();
      return Step::Done;
    }
    PyTypeObject* type = Py_TYPE(obj);
    if (type == &PyBool_Type) {
      out = Value::boolean(obj == Py_True);
      return Step::Done;
    }
    if (PyLong_Check(obj)) {
      const long long i = PyLong_AsLongLong(obj);
      if (i == -1 && PyErr_Occurred()) return Step::Failed;
      out = Value::integer(i);
      return Step::Done;
    }
    if (PyFloat_Check(obj)) {
      const double d = PyFloat_AS_DOUBLE(obj);  // a function on PyPy
      if (d == -1.0 && PyErr_Occurred()) return Step::Failed;
      out = Value::floating(d);
      return Step::Done;
    }
    if (PyUnicode_Check(obj)) {
      std::optional<std::string_view> text = utf8_of(obj);
      if (!text) return Step::Failed;
      return text_value(obj, Value::Kind::String, *text, out);
    }
    if (is_keyword(obj)) return text_value(obj, Value::Kind::Keyword, keyword_text(obj), out);
    if (PyList_Check(obj)) return open_once(Source::List, obj, out);
    if (PyTuple_Check(obj)) return open_once(Source::Tuple, obj, out);
    if (PyDict_Check(obj)) return open_once(Source::Dict, obj, out);
    if (PyAnySet_Check(obj)) return open_once(Source::Set, obj, out);
    // Anything else runs Python code to convert (a fraction's parts, str()).
    return once(obj, out, [&](Value& v) {
      const int is_ratio = is_fraction(obj);
      if (is_ratio < 0) return Step::Failed;
      if (is_ratio == 1) return fraction(obj, v);
      OwnedRef text_obj = OwnedRef::steal(PyObject_Str(obj));
      if (!text_obj) return Step::Failed;
      std::optional<std::string_view> text = utf8_of(text_obj.get());
      if (!text) return Step::Failed;
      v = Value::string(*text);
      return within_budget() ? Step::Done : Step::Failed;
    });
  }

  // The value of a container met before in this conversion, or a frame opened over it.
  Step open_once(Source source, PyObject* obj, Value& out) {
    size_t e = kNoEntry;
    if (may_meet_again(obj)) {
      bool fresh = false;
      e = entry_of(obj, fresh);
      if (!fresh) {
        if (built_[e].done) {
          out = built_[e].value;
          return Step::Done;
        }
        PyErr_Format(PyExc_RecursionError, "cannot convert a %s that contains itself",
                     type_name_of(obj));
        return Step::Failed;
      }
    }
    const Step step = source == Source::Dict ? open_dict(obj) : open(source, obj);
    if (step == Step::Opened) stack_.back().entry = e;
    return step;
  }

  // Opens a frame over `obj`; `walk` is what the frame walks (the container itself when null).
  Step open(Source source, PyObject* obj, OwnedRef walk = OwnedRef()) {
    Frame f;
    f.source = source;
    f.container = OwnedRef::incref(obj);
    if (source == Source::Set) {
      f.walk = OwnedRef::steal(PyObject_GetIter(obj));
      if (!f.walk) return Step::Failed;
    } else if (walk) {
      f.walk = std::move(walk);
    } else {
      f.walk = OwnedRef::incref(obj);
    }
    stack_.push_back(std::move(f));
    return Step::Opened;
  }

  // A dict's items are visited in its own order. On CPython an exact dict is walked in place:
  // PyDict_Next follows the order of its table, which is the dict's, and stays within the
  // current table when Python code changes the dict. A subclass may iterate in another order
  // than it stores (an OrderedDict after move_to_end, one that overrides items()): the list
  // of its items() is walked. PyPy's emulation of PyDict_Next snapshots the keys into the
  // dict itself, which a nested walk of the same dict would replace: there an exact dict is
  // walked through the list of its items too.
  Step open_dict(PyObject* obj) {
    OwnedRef items;
    if (PyDict_CheckExact(obj)) {
#if defined(PYPY_VERSION)
      items = OwnedRef::steal(PyDict_Items(obj));
#else
      return open(Source::Dict, obj);
#endif
    } else {
      items = OwnedRef::steal(PyMapping_Items(obj));
    }
    if (!items) return Step::Failed;
    return open(Source::Items, obj, std::move(items));
  }

  // Closes the innermost frame, whose value is `done`.
  void pop_frame(const Value& done) {
    Frame& f = stack_.back();
    if (f.entry != kNoEntry) {
      built_[f.entry].value = done;
      built_[f.entry].done = true;
    }
    f.walk.reset();
    f.container.reset();
    stack_.pop_back();
  }

  // The next child of the frame's container. On PyPy the item accessors are functions that
  // may make the item's object on demand, and fail: every result is checked.
  Next next_child(Frame& f, OwnedRef& child) {
    switch (f.source) {
      case Source::List: {
        if (f.pos >= PyList_GET_SIZE(f.walk.get())) return Next::End;
        PyObject* item = PyList_GET_ITEM(f.walk.get(), f.pos++);
        if (item == nullptr) return list_item_failed();
        child = OwnedRef::incref(item);
        return Next::Child;
      }
      case Source::Tuple:
        if (f.pos >= PyTuple_GET_SIZE(f.walk.get())) return Next::End;
        return held(PyTuple_GET_ITEM(f.walk.get(), f.pos++), child);
      case Source::Dict: {
        if (f.pending) {
          child = std::move(f.pending);
          return Next::Child;
        }
        PyObject* k = nullptr;
        PyObject* v = nullptr;
        if (!PyDict_Next(f.walk.get(), &f.pos, &k, &v)) return Next::End;
        child = OwnedRef::incref(k);
        f.pending = OwnedRef::incref(v);
        return Next::Child;
      }
      case Source::Items: {
        if (f.pending) {
          child = std::move(f.pending);
          return Next::Child;
        }
        if (f.pos >= PyList_GET_SIZE(f.walk.get())) return Next::End;
        PyObject* pair = PyList_GET_ITEM(f.walk.get(), f.pos++);
        if (pair == nullptr) return list_item_failed();
        if (!PyTuple_Check(pair) || PyTuple_GET_SIZE(pair) != 2) {
          PyErr_Format(PyExc_TypeError,
                       "cannot convert a %s: its items() gives a %s that is not a (key, value) "
                       "pair", type_name_of(f.container.get()), type_name_of(pair));
          return Next::Failed;
        }
        if (held(PyTuple_GET_ITEM(pair, 1), f.pending) == Next::Failed) return Next::Failed;
        return held(PyTuple_GET_ITEM(pair, 0), child);
      }
      case Source::Set: {
        child = OwnedRef::steal(PyIter_Next(f.walk.get()));
        if (child) return Next::Child;
        return PyErr_Occurred() ? Next::Failed : Next::End;
      }
    }
    return Next::End;
  }

  // PyPy's PyList_GET_ITEM makes the objects of all the list's items at its first call. When
  // memory runs out there it reports a SystemError that names the MemoryError; an index within
  // the list's bounds fails for no other reason, so the failure is raised as MemoryError.
  static Next list_item_failed() {
#if defined(PYPY_VERSION)
    PyErr_NoMemory();
#endif
    return Next::Failed;
  }

  // A borrowed item taken into `into`; Failed (the accessor's error set) for a null one.
  static Next held(PyObject* item, OwnedRef& into) {
    if (item == nullptr) return Next::Failed;
    into = OwnedRef::incref(item);
    return Next::Child;
  }

  // The host collection a Python container becomes: lists and tuples make vectors.
  static Value::Kind built_kind(Source source) {
    switch (source) {
      case Source::List:
      case Source::Tuple:
        return Value::Kind::Vector;
      case Source::Dict:
      case Source::Items:
        return Value::Kind::Map;
      case Source::Set:
        return Value::Kind::Set;
    }
    return Value::Kind::Set;
  }

  static Value finish(Frame& f) { return std::move(f.parts).finish(built_kind(f.source)); }

  void deliver(Value v) {
    if (stack_.empty()) {
      result_ = std::move(v);
      return;
    }
    stack_.back().parts.add(built_kind(stack_.back().source), std::move(v));
  }

  // The isinstance test against fractions.Fraction: 1 or 0. A failure to import the module, to
  // fetch the class or of the test itself counts as "not a fraction", unless its exception is no
  // Exception (a signal handler's, raised in Python code that the test runs): then -1, with that
  // exception pending.
  int is_fraction(PyObject* obj) {
    if (!fraction_looked_up_) {
      fraction_looked_up_ = true;
      fraction_ = import_attr("fractions", "Fraction");
      if (!fraction_ && !clear_ordinary_error()) return -1;
    }
    if (!fraction_) return 0;
    const int r = PyObject_IsInstance(obj, fraction_.get());
    if (r < 0) return clear_ordinary_error() ? 0 : -1;
    return r;
  }

  // A ratio from the fraction's numerator and denominator. A subclass may report parts that no
  // fraction has: a denominator of zero or below is refused, and parts with a common factor
  // are reduced, so the machine never holds an invalid ratio.
  static Step fraction(PyObject* obj, Value& out) {
    OwnedRef numer_obj = OwnedRef::steal(PyObject_GetAttrString(obj, "numerator"));
    if (!numer_obj) return Step::Failed;
    const long long numer = PyLong_AsLongLong(numer_obj.get());
    if (numer == -1 && PyErr_Occurred()) return Step::Failed;
    OwnedRef denom_obj = OwnedRef::steal(PyObject_GetAttrString(obj, "denominator"));
    if (!denom_obj) return Step::Failed;
    const long long denom = PyLong_AsLongLong(denom_obj.get());
    if (denom == -1 && PyErr_Occurred()) return Step::Failed;
    if (denom <= 0) {
      PyErr_Format(PyExc_ValueError, "cannot convert a Fraction whose denominator is %lld",
                   denom);
      return Step::Failed;
    }
    const uint64_t magnitude =
        numer < 0 ? 0 - static_cast<uint64_t>(numer) : static_cast<uint64_t>(numer);
    const uint64_t g = std::gcd(magnitude, static_cast<uint64_t>(denom));
    if (g > 1) {
      out = Value::ratio(numer / static_cast<long long>(g), denom / static_cast<long long>(g));
    } else {
      out = Value::ratio(numer, denom);
    }
    return Step::Done;
  }

  std::vector<Frame> stack_;
  // The objects that may be met again, by identity, for this conversion: their entries in
  // `built_`, in the order they were met.
  FastHashMap<PyObject*, size_t> entries_;
  std::vector<Built> built_;
  Value result_;
  OwnedRef fraction_;
  bool fraction_looked_up_ = false;
  size_t parts_ = 0;
};

}  // namespace

std::optional<Value> py_to_value(PyObject* obj) {
  try {
    return walk_noted<FromPython>(obj);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();  // the walk builds host values only: nothing else is left changed
    return std::nullopt;
  }
}

}  // namespace tarvolk::embed
