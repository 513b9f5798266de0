// Machine values: float conversion, map-key hashing, the diagnostic text form and clause lists
// on the memory account. Tested by tests/cpp/vm/value_test.cpp and reclaim_test.cpp.
#include "core/vm/value.h"

#include "core/support/memory_budget.h"
#include "core/support/siphash.h"

namespace tarvolk::vm {

std::optional<double> VMValue::as_float() const {
  switch (tag_) {
    case ValueTag::Float:
      return float_value();
    case ValueTag::Int:
      return static_cast<double>(int_value());
    case ValueTag::Ratio:
      return static_cast<double>(numer()) / static_cast<double>(denom());
    default:
      return std::nullopt;
  }
}

// Distinct values of one tag hash apart whenever their payloads differ (the mix is a
// bijection); the persistent collections add their own per-process seed on top.
uint64_t VMValue::key_hash() const {
  uint64_t x = a_ ^ (static_cast<uint64_t>(tag_) * 0x9e3779b97f4a7c15ull);
  if (tag_ == ValueTag::Ratio) x ^= mix64(static_cast<uint64_t>(d_) + 0x632be59bd9b4e019ull);
  return mix64(x);
}

std::string debug_text(InternKey k) { return "InternKey(" + std::to_string(k.index) + ")"; }

std::string debug_text(HeapKey k) {
  return "HeapKey(" + std::to_string(k.index) + "v" + std::to_string(k.version) + ")";
}

std::string debug_text(const VMValue& v) {
  switch (v.tag()) {
    case ValueTag::Nil:
      return "nil";
    case ValueTag::Bool:
      return v.bool_value() ? "true" : "false";
    case ValueTag::Int:
      return std::to_string(v.int_value());
    case ValueTag::Float:
      return float_text(v.float_value());
    case ValueTag::Ratio:
      return std::to_string(v.numer()) + "/" + std::to_string(v.denom());
    case ValueTag::Symbol:
      return "sym(" + debug_text(v.intern_key()) + ")";
    case ValueTag::Keyword: {
      // Appended, not `":" + text`: GCC 12 at -O3 warns falsely (-Wrestrict) on that form.
      std::string text = ":";
      text += debug_text(v.intern_key());
      return text;
    }
    case ValueTag::HeapRef:
      return "heap(" + debug_text(v.heap_key()) + ")";
    case ValueTag::NativeFn:
      return "native(" + std::to_string(v.native_index()) + ")";
    case ValueTag::Unbound:
      return "unbound";
  }
  return "?";
}

HeapObject HeapObject::clone() const {
  return std::visit(
      [](const auto& v) -> HeapObject {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, SharedString>) {
          return HeapObject(SharedString(v.view()));
        } else if constexpr (std::is_same_v<T, SeqData>) {
          return HeapObject(SeqData{VMVector::from_range(v.data.begin(), v.data.end()), v.kind});
        } else if constexpr (std::is_same_v<T, VMSet> || std::is_same_v<T, VMMap>) {
          return HeapObject(T::from_range(v.begin(), v.end()));
        } else if constexpr (std::is_same_v<T, std::unique_ptr<Continuation>> ||
                             std::is_same_v<T, std::unique_ptr<OpticKind>>) {
          return HeapObject(typename T::element_type(*v));
        } else {
          return HeapObject(T(v));
        }
      },
      v_);
}

// =============================================================================================
// Clause lists
// =============================================================================================

namespace {

// The blocks a clause list holds besides its record: the list's array and the arrays and boxes
// of every pattern node (walked with a work list: patterns nest as deep as the source does).
size_t clause_list_bytes(const std::vector<ClauseInfo>& clauses) {
  using memory::block_bytes;
  size_t bytes = block_bytes(clauses.capacity() * sizeof(ClauseInfo));
  std::vector<const CompiledPattern*> work;
  const auto add = [&](const std::vector<CompiledPattern>& list) {
    bytes += block_bytes(list.capacity() * sizeof(CompiledPattern));
    for (const CompiledPattern& p : list) work.push_back(&p);
  };
  for (const ClauseInfo& c : clauses) add(c.patterns);
  while (!work.empty()) {
    const CompiledPattern& p = *work.back();
    work.pop_back();
    add(p.required);
    add(p.field_patterns);
    if (p.rest) {
      bytes += block_bytes(sizeof(CompiledPattern));
      work.push_back(p.rest.get());
    }
    bytes += block_bytes(p.keys.capacity() * sizeof(p.keys[0]));
    for (const auto& [k, sub] : p.keys) work.push_back(&sub);
    bytes += block_bytes(p.defaults.capacity() * sizeof(p.defaults[0]));
  }
  return bytes;
}

// The list with what it holds charged for its life.
struct ChargedClauses {
  std::vector<ClauseInfo> list;
  size_t charged;
  explicit ChargedClauses(std::vector<ClauseInfo> clauses)
      : list(std::move(clauses)), charged(clause_list_bytes(list)) {
    memory::charge(charged);
  }
  ~ChargedClauses() { memory::release(charged); }
  ChargedClauses(const ChargedClauses&) = delete;
  ChargedClauses& operator=(const ChargedClauses&) = delete;
};

}  // namespace

ClauseList make_clause_list(std::vector<ClauseInfo> clauses) {
  auto held = std::allocate_shared<ChargedClauses>(memory::CountingAllocator<ChargedClauses>(),
                                                   std::move(clauses));
  return ClauseList(held, &held->list);
}

}  // namespace tarvolk::vm
