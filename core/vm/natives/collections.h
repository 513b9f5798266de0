// Helpers of the collection natives that other native families use too: the items of a
// seqable value, the characters of a string, and reading and replacing a data-type instance's
// field by keyword. Tested by tests/cpp/natives/collections_test.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/support/result.h"
#include "core/vm/natives/args.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

// The named field's value and position, when the instance's type is registered and its
// variant has a field named by `field` (a keyword's key). Does not allocate.
std::optional<std::pair<VMValue, uint8_t>> variant_field_lookup(const VM& vm,
                                                                const VariantInstance& inst,
                                                                InternKey field);
// The hash-consed instance with the field at `pos` replaced (an existing equal instance when
// there is one). Never collects.
VMValue variant_with_field(VM& vm, const VariantInstance& inst, uint8_t pos, VMValue value);

// The items of a value as `set` takes them: nil none, a sequence its elements, a set its
// members in iteration order, a map one new [key value] vector per entry in iteration order,
// a string one new one-character string per character; anything else TypeError
// "seqable required". Allocates heap objects: call with collection inhibited.
Result<natives::ValueList, VMError> seq_items(VM& vm, VMValue v);

// The characters of `text` from character position `from` on, each a new one-character
// string (not hash-consed), appended to `out`. Allocates heap objects: call with collection
// inhibited. Takes the text by value: allocation may move the heap cell it came from.
void string_chars(VM& vm, SharedString text, uint64_t from, VMVector::Builder& out);

}  // namespace tarvolk::vm
