// The static native table built from natives.def, with its compile-time checks.
// Tested by tests/cpp/vm/natives_test.cpp.
#include <array>

#include "core/vm/natives/natives.h"
#include "core/vm/startup_globals.h"

namespace tarvolk::vm {

namespace {

// Each natives.def row expands to one NativeEntry of name, doc and function address, so an entry's
// position in the array is its row's position in the file.
constexpr std::array<NativeEntry, kNativeCount> kTable = {{
#define TVK_NATIVE(index, name, fn, doc) NativeEntry{name, doc, &fn},
#include "core/vm/natives/natives.def"
#undef TVK_NATIVE
}};

static_assert(kNativeCount == 160, "the native table has 160 rows");

// Expands natives.def again as a chain of checks that compare each row's declared index with a
// running counter, so a gap, repeat or swap fails the build.
constexpr bool rows_numbered_in_order() {
  size_t i = 0;
#define TVK_NATIVE(index, name, fn, doc) \
  if (index != i++) return false;
#include "core/vm/natives/natives.def"
#undef TVK_NATIVE
  return true;
}
static_assert(rows_numbered_in_order(), "native rows must be numbered 0..159 in order");

// Compares every pair once, i before j: 160 rows give 12720 compile-time comparisons.
constexpr bool names_unique() {
  for (size_t i = 0; i < kTable.size(); ++i)
    for (size_t j = i + 1; j < kTable.size(); ++j)
      if (kTable[i].name == kTable[j].name) return false;
  return true;
}
static_assert(names_unique(), "native names must be unique");

// Moving these rows within natives.def would change these indices and fail the build.
static_assert(kNativeNth == 0, "compiled code calls nth at 0");
static_assert(kNativeGet == 8, "compiled code calls get at 8");
static_assert(kNativeDrop == 67, "compiled code calls drop at 67");

// Checks every native name against each built-in effect name and each optic global name.
constexpr bool no_reserved_names() {
  for (const NativeEntry& e : kTable) {
    for (const BuiltinEffect& b : kBuiltinEffects)
      if (e.name == b.name) return false;
    for (const OpticGlobal& o : kOpticGlobals)
      if (e.name == o.name) return false;
  }
  return true;
}
static_assert(no_reserved_names(), "natives must not take the names of built-in globals");

constexpr size_t documented() {
  size_t n = 0;
  for (const NativeEntry& e : kTable)
    if (!e.doc.empty()) ++n;
  return n;
}
static_assert(documented() == 155, "all natives but the five internal ones are documented");

}  // namespace

// The span views a static array that lives for the whole program.
std::span<const NativeEntry> build_native_table() { return kTable; }

}  // namespace tarvolk::vm
