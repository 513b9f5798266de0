// The pattern grammar that `let` destructuring (destructure.cpp) and run-time patterns
// (patterns.cpp) share: plain-name tests, the constructor a list pattern names, and the walks
// over the parts of vector and map patterns. Tested by tests/cpp/compiler/destructure_test.cpp
// and tests/cpp/compiler/patterns_test.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/vm/compiler/compiler.h"

namespace tarvolk::vm {

inline bool is_plain_symbol(const Value& v, std::string_view name) {
  return v.is_Symbol() && !v.as_symbol().has_ns() && v.as_symbol().name() == name;
}

inline bool is_plain_keyword(const Value& v, std::string_view name) {
  return v.is_Keyword() && !v.as_keyword().has_ns() && v.as_keyword().name() == name;
}

// The constructor that the non-empty list pattern `l` (Ctor p ...) names: none when its head
// is not a plain symbol naming a constructor, or a local of that name hides it. Fails with
// "variant Ctor expects n fields, got m" at `span` when the field count differs. Interns the
// head's name; makes no heap objects.
CompileResult<std::optional<Compiler::VariantCtor>> pattern_constructor(
    Compiler& c, const List& l, const std::optional<span::Span>& span);

// Walks the elements of a vector pattern [p0 p1 & rest :as name] in text order, calling
// on_item(p) for each pattern before `&`, on_rest(p) for the pattern after it and on_as(sym)
// for the symbol after each `:as` (each as written, position wrapper included). Its own
// syntax errors carry the span of the element at fault when `element_spans`, none otherwise;
// a trailing `:as` takes `whole`. The first failure of a callback ends the walk.
template <class OnItem, class OnRest, class OnAs>
CompileStatus walk_vector_pattern(const ValueVector& elements, bool element_spans,
                                  const std::optional<span::Span>& whole, OnItem&& on_item,
                                  OnRest&& on_rest, OnAs&& on_as) {
  auto at = [&](size_t i) {
    return element_spans ? elements[i].meta_span() : std::optional<span::Span>();
  };
  bool has_rest = false;
  for (size_t i = 0; i < elements.size(); ++i) {
    const Value& e = elements[i].strip_meta();
    if (is_plain_keyword(e, "as")) {
      const Value* next = i + 1 < elements.size() ? &elements[i + 1] : nullptr;
      if (next == nullptr || !next->strip_meta().is_Symbol()) {
        return Err(CompileError::invalid_syntax("expected symbol after :as")
                       .with_span(next ? next->meta_span() : whole));
      }
      TVK_TRY(on_as(*next));
      ++i;
      continue;
    }
    if (is_plain_symbol(e, "&")) {
      if (has_rest) {
        return Err(CompileError::invalid_syntax("multiple & in pattern").with_span(at(i)));
      }
      if (i + 1 >= elements.size()) {
        return Err(CompileError::invalid_syntax("expected pattern after &").with_span(at(i)));
      }
      TVK_TRY(on_rest(elements[i + 1]));
      has_rest = true;
      ++i;
      continue;
    }
    if (has_rest) {
      return Err(
          CompileError::invalid_syntax("only :as allowed after rest parameter").with_span(at(i)));
    }
    TVK_TRY(on_item(elements[i]));
  }
  return Ok();
}

// The entries of a map pattern {:keys [a] :strs [b] :syms [c] :or {a 1} :as m  pat key ...},
// sorted by role.
struct MapPatternParts {
  std::vector<std::string> key_names, str_names, sym_names;    // in their vector's order
  std::vector<std::pair<Value, Value>> defaults;               // the :or entries
  std::vector<std::pair<const Value*, const Value*>> regular;  // (pattern, lookup key)
};

// Sorts the entries of a map pattern in iteration order, calling on_as(sym) at once for the
// symbol after `:as` (position wrapper included). The `regular` pointers point into
// `entries`. Fails at the first malformed :keys, :strs, :syms, :or or :as entry, or the first
// failure of on_as.
template <class OnAs>
CompileResult<MapPatternParts> split_map_pattern(Compiler& c, const ValueMap& entries,
                                                 OnAs&& on_as) {
  MapPatternParts out;
  for (const auto& entry : entries) {
    const Value& k = entry.first.strip_meta();
    const Value& v = entry.second;
    if (k.is_Keyword() && !k.as_keyword().has_ns()) {
      std::string_view kn = k.as_keyword().name();
      if (kn == "keys" || kn == "strs" || kn == "syms") {
        std::vector<std::string>& names = kn == "keys"   ? out.key_names
                                          : kn == "strs" ? out.str_names
                                                         : out.sym_names;
        names = TVK_TRY(c.extract_symbol_names(v));
        continue;
      }
      if (kn == "or") {
        out.defaults = TVK_TRY(c.extract_defaults(v));
        continue;
      }
      if (kn == "as") {
        if (!v.strip_meta().is_Symbol()) {
          return Err(
              CompileError::invalid_syntax("expected symbol after :as").with_span(v.meta_span()));
        }
        TVK_TRY(on_as(v));
        continue;
      }
    }
    out.regular.emplace_back(&entry.first, &entry.second);
  }
  return Ok(std::move(out));
}

}  // namespace tarvolk::vm
