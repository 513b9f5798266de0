// span::Span: the source position of a form (byte offsets, line, column, source name).
// Tested by tests/cpp/reader/reader_test.cpp (spans of read forms).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <type_traits>

#include "core/support/interner.h"

namespace tarvolk::span {

// Where a form was read from. A plain value: copied by value, compared field by field.
// Spans in error records carry only the offsets and the source id (line and col are 0).
struct Span {
  size_t start = 0;  // byte offset of the first character
  size_t end = 0;    // byte offset just past the last character (exclusive)
  uint32_t line = 0;  // zero-based line of `start`; saturates at UINT32_MAX, never wraps
  uint32_t col = 0;   // zero-based column of `start` in characters; saturates likewise
  std::optional<InternKey> source_id;  // name of the source text, empty for unnamed readers

  friend bool operator==(const Span&, const Span&) = default;
};

static_assert(std::is_trivially_copyable_v<Span>);
static_assert(sizeof(Span) == 32);

}  // namespace tarvolk::span
