// Prototype: span lookup, span narrowing/widening and constant relocation.
// Tested by tests/cpp/vm/import_test.cpp.
#include "core/vm/prototype.h"

#include <algorithm>
#include <limits>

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

}  // namespace tarvolk::vm
