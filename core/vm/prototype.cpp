// Prototype: span lookup, span narrowing/widening, constant relocation and the confined-local
// test of handler clauses. Tested by tests/cpp/vm/import_test.cpp and
// tests/cpp/compiler/effects_test.cpp.
#include "core/vm/prototype.h"

#include <algorithm>
#include <limits>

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
