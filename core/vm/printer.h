// The two printed forms of machine values: the display form (value_to_string: strings raw,
// nil empty, collections as a tag) and the readable form (value_to_pr_string: data as it
// reads back), variant instances, string escaping, and get_string, the string-argument rule of
// the natives. Tested by tests/cpp/natives/print_test.cpp and tests/cpp/runtime/printer_test.cpp.
//
// Both printers are pure: they read the heap, the interner and the type registry, allocate no
// heap object and never fail. They walk nested data with an explicit stack, so any depth of
// nesting prints without C++ recursion. Cycles cannot occur: the only object changed in place
// is the atom, and atoms print as "<atom>" without their content. Shared substructure can
// still make a printed form exponentially long (a vector holding the same vector twice,
// nested sixty times), so a printed text stops at max_text_size() bytes: the never-failing
// functions then return the text cut there (at a character boundary) followed by "...", and
// the natives report a ValueError through append_bounded.
#pragma once

#include <string>
#include <string_view>

#include "core/support/memory_budget.h"
#include "core/support/result.h"
#include "core/support/shared_string.h"
#include "core/vm/error.h"
#include "core/vm/value.h"

namespace tarvolk::vm {

class VM;

// The largest text that printing (and the string natives) build: 1 GiB unless changed.
size_t max_text_size();
// Changes that bound for the whole process (tests use a small one); returns the previous one.
size_t set_max_text_size(size_t bytes);

// The display form of v. Allocates the text only.
std::string value_to_string(const VM& vm, VMValue v);
// The readable form of v. Allocates the text only.
std::string value_to_pr_string(const VM& vm, VMValue v);
// A variant instance with its fields in readable (pr) or display form.
std::string variant_to_string(const VM& vm, const VariantInstance& inst, bool pr);
// The body of a string's readable form: "\" -> "\\", then "\"" -> "\\\""; nothing else.
std::string escape_string(std::string_view s);

// The text a native builds: a native's temporary (memory::TemporaryAllocator), each growth of a
// large one charged before it is taken, so that inside the native a text that would pass the
// limit throws memory::LimitReached first.
using NativeText = memory::TemporaryString;

// The display (pr false) or readable (pr true) form appended to `out`; false when `out` grew
// beyond max_text_size(), in which case it holds an unfinished text that the caller discards.
[[nodiscard]] bool append_bounded(std::string& out, const VM& vm, VMValue v, bool pr);
// The same for a native, into its text: each element printed is a unit of work for the
// machine's poll, and a failed poll also stops printing with false (the machine then reports
// the interrupt).
[[nodiscard]] bool append_bounded(NativeText& out, VM& vm, VMValue v, bool pr);
// The ValueError of a text that would grow beyond max_text_size().
VMError text_too_large();

// The same forms appended to `out`, cut as described above when too long.
void append_display(std::string& out, const VM& vm, VMValue v);
void append_readable(std::string& out, const VM& vm, VMValue v);
void append_escaped(std::string& out, std::string_view s);

// The text of a string argument: a copy (sharing the buffer, O(1)) of a live heap String's
// text, which stays valid across later allocations; TypeError "expected a string" for any
// other value. Does not allocate heap objects.
Result<SharedString, VMError> get_string(const VM& vm, VMValue v);

}  // namespace tarvolk::vm
