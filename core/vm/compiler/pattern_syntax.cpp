// The pattern grammar shared by destructuring and run-time patterns (see pattern_syntax.h).
// Tested by tests/cpp/compiler/destructure_test.cpp and tests/cpp/compiler/patterns_test.cpp.
#include "core/vm/compiler/pattern_syntax.h"

#include <string>

namespace tarvolk::vm {

CompileResult<std::optional<Compiler::VariantCtor>> pattern_constructor(
    Compiler& c, const List& l, const std::optional<span::Span>& span) {
  const Value& head = l[0].strip_meta();
  if (!head.is_Symbol() || head.as_symbol().has_ns()) return Ok(std::nullopt);
  const InternKey name = c.intern(head.as_symbol().name());
  const std::optional<Compiler::VariantCtor> found = c.find_variant_constructor(name);
  // A local of the same name hides the constructor, so the list is not read as a constructor
  // pattern and the caller gets none instead of an error.
  if (!found || c.is_local(name)) return Ok(std::nullopt);
  const Compiler::VariantCtor ctor = *found;
  // The head is not a field, so the field count is the list length minus one. For a one-field
  // constructor, (Ctor a b) has length 3, gives 2, differs from 1 and fails.
  if (l.len() - 1 != ctor.field_count) {
    return Err(CompileError::invalid_syntax("variant " + std::string(head.as_symbol().name()) +
                                            " expects " + std::to_string(ctor.field_count) +
                                            " fields, got " + std::to_string(l.len() - 1))
                   .with_span(span));
  }
  return Ok(std::optional<Compiler::VariantCtor>(ctor));
}

}  // namespace tarvolk::vm
