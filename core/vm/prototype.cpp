// Prototype: span lookup, span narrowing/widening, constant relocation, the confined-local test
// of handler clauses, and the PrototypeTable's slots. Tested by tests/cpp/vm/import_test.cpp,
// reclaim_test.cpp and tests/cpp/compiler/effects_test.cpp.
#include "core/vm/prototype.h"

#include <algorithm>
#include <limits>

#include "core/support/assert.h"
#include "core/vm/opcode.h"

namespace tarvolk::vm {

namespace prototype {

namespace {
uint32_t narrow(size_t v) {
  return v > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                  : static_cast<uint32_t>(v);
}
}  // namespace

Span Span::from_ast_span(const span::Span& s) {
  return Span{narrow(s.start), narrow(s.end), s.line, s.col, s.source_id};
}

span::Span Span::widen() const {
  span::Span s;
  s.start = start;
  s.end = end;
  s.line = line;
  s.col = col;
  s.source_id = source_id;
  return s;
}

}  // namespace prototype

std::optional<prototype::Span> Prototype::span_for_ip(uint32_t ip) const {
  // Number of entries whose index is at most ip; the last of them is the answer.
  auto it = std::upper_bound(spans.begin(), spans.end(), ip,
                             [](uint32_t x, const auto& e) { return x < e.first; });
  if (it == spans.begin()) return std::nullopt;
  return std::prev(it)->second;
}

void Prototype::remap_heap_keys(const KeyMap& map) {
  for (VMValue& c : constants) Heap::remap_value(c, map);
}

size_t Prototype::table_bytes() const {
  using memory::block_bytes;
  return block_bytes(code.capacity() * sizeof(code[0])) +
         block_bytes(constants.capacity() * sizeof(constants[0])) +
         block_bytes(spans.capacity() * sizeof(spans[0])) +
         block_bytes(upvalue_desc.capacity() * sizeof(upvalue_desc[0])) +
         block_bytes(children.capacity() * sizeof(children[0]));
}

// =============================================================================================
// PrototypeTable
// =============================================================================================

namespace {

// A prototype with its tables charged for its life (the record and the count block through the
// counting allocator).
struct ChargedPrototype {
  Prototype proto;
  size_t charged;
  explicit ChargedPrototype(Prototype p) : proto(std::move(p)), charged(proto.table_bytes()) {
    memory::charge(charged);
  }
  ~ChargedPrototype() { memory::release(charged); }
  ChargedPrototype(const ChargedPrototype&) = delete;
  ChargedPrototype& operator=(const ChargedPrototype&) = delete;
};

}  // namespace

std::vector<uint32_t> PrototypeTable::next_numbers(size_t n) const {
  std::vector<uint32_t> out;
  out.reserve(n);
  for (size_t i = free_.size(); i > 0 && out.size() < n; --i) out.push_back(free_[i - 1]);
  for (size_t next = slots_.size(); out.size() < n; ++next) {
    out.push_back(static_cast<uint32_t>(next));
  }
  return out;
}

uint32_t PrototypeTable::insert(Prototype p) {
  auto held = std::allocate_shared<ChargedPrototype>(
      memory::CountingAllocator<ChargedPrototype>(), std::move(p));
  std::shared_ptr<const Prototype> proto(held, &held->proto);
  if (!free_.empty()) {
    const uint32_t i = free_.back();
    slots_[i].proto = std::move(proto);
    slots_[i].serial = ++inserted_;
    free_.pop_back();
    return i;
  }
  TVK_ASSERT(slots_.size() < kNoPrototype);
  // Room for every number to be free, so that free() never allocates.
  if (slots_.size() == slots_.capacity()) slots_.reserve(std::max<size_t>(16, 2 * slots_.size()));
  free_.reserve(slots_.capacity());
  slots_.push_back(Slot{std::move(proto), ++inserted_, 0, false});
  return static_cast<uint32_t>(slots_.size() - 1);
}

void PrototypeTable::free(uint32_t i) {
  TVK_ASSERT(contains(i) && !slots_[i].fixed);
  free_.push_back(i);  // within the room reserved by insert
  slots_[i].proto.reset();
  slots_[i].marked = 0;
}

namespace {

// Whether the instruction at `ip`, through unconditional jumps, is a Return (so a Call just
// before it is in tail position).
bool returns_at(std::span<const uint32_t> code, size_t ip) {
  for (int hops = 0; hops < 16 && ip < code.size(); ++hops) {
    const uint32_t w = code[ip];
    const uint8_t op = opcode::op_byte(w);
    if (op == static_cast<uint8_t>(OpCode::Return)) return true;
    if (op != static_cast<uint8_t>(OpCode::Jump)) return false;
    const int64_t target = static_cast<int64_t>(ip) + 1 + opcode::arg_i16(w);
    if (target < 0) return false;
    ip = static_cast<size_t>(target);
  }
  return false;
}

}  // namespace

bool local_only_tail_called(std::span<const uint32_t> code, uint8_t slot) {
  for (size_t i = 0; i < code.size(); ++i) {
    const uint32_t w = code[i];
    const uint8_t op = opcode::op_byte(w);
    if (opcode::arg_a(w) != slot) continue;
    if (op == static_cast<uint8_t>(OpCode::SetLocal)) return false;
    if (op != static_cast<uint8_t>(OpCode::GetLocal)) continue;
    if (i + 1 >= code.size()) return false;
    const uint8_t next = opcode::op_byte(code[i + 1]);
    if (next == static_cast<uint8_t>(OpCode::TailCall)) continue;
    if (next != static_cast<uint8_t>(OpCode::Call) || !returns_at(code, i + 2)) return false;
  }
  return true;
}

}  // namespace tarvolk::vm
