// CompilationUnit (the compiler's output), DocEntry and DefKind.
// Tested through tests/cpp/vm/import_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/support/fast_hash_map.h"
#include "core/support/interner.h"
#include "core/vm/heap.h"
#include "core/vm/prototype.h"

namespace tarvolk::vm {

enum class DefKind : uint8_t { Def = 0, Defn = 1, Defmacro = 2, Native = 3 };

// Documentation of a definition.
struct DocEntry {
  std::string docstring;
  DefKind kind = DefKind::Def;
  std::optional<prototype::Span> span;
};

using DocTable = FastHashMap<InternKey, DocEntry>;

// Prototypes numbered from 0 within the unit, the compiler's heap of constants, and the
// documentation entries of the form's definitions.
struct CompilationUnit {
  std::vector<Prototype> prototypes;
  Heap heap;
  DocTable docs;
};

}  // namespace tarvolk::vm
