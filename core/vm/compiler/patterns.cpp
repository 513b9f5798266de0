// Run-time patterns: source patterns of function-clause parameters and `match` clauses turned
// into CompiledPattern data that the machine matches at call time (binding names to locals of
// the clause being compiled), and the `match` form, a closure of clauses called at once on the
// scrutinee. Tested by tests/cpp/compiler/patterns_test.cpp.
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler/compiler.h"
#include "core/vm/compiler/pattern_syntax.h"

namespace tarvolk::vm {

namespace {

using OptSpan = std::optional<span::Span>;
using PatternCompiler = CompileResult<CompiledPattern> (Compiler::*)(const Value&,
                                                                     Compiler::Bindings&);

// The hint of a list pattern whose head is no usable constructor. `what` is "list patterns"
// or "match patterns".
Hint constructor_hint(const Value& head, std::string_view what) {
  if (head.is_Symbol()) {
    std::string n(head.as_symbol().name());
    return Hint::use_instead("`" + n + "` is not a known variant constructor — define it with " +
                             "(defdata Type (" + n + " [...]))");
  }
  return Hint::use_instead(std::string(what) +
                           " like (Foo x) require Foo to be a variant constructor defined via "
                           "defdata");
}

CompileError invalid_pattern(const OptSpan& span) {
  return CompileError::invalid_syntax("invalid pattern").with_span(span);
}

// The Variant pattern (Ctor p ...) of `l`, its field patterns compiled by `field_pattern`.
CompileResult<CompiledPattern> variant_pattern(Compiler& c, const Compiler::VariantCtor& ctor,
                                               const List& l, Compiler::Bindings& bindings,
                                               PatternCompiler field_pattern) {
  CompiledPattern v;
  v.kind = CompiledPattern::Kind::Variant;
  v.type_id = ctor.type_id;
  v.variant_idx = ctor.variant_idx;
  for (const Value& field : l.rest()) {
    v.field_patterns.push_back(TVK_TRY((c.*field_pattern)(field, bindings)));
  }
  return Ok(std::move(v));
}

}  // namespace

// =============================================================================================
// Patterns of function clauses
// =============================================================================================

// `_` -> Wildcard; a plain name -> Bind of a new local; ns/name -> Literal symbol `name`;
// scalars and keywords -> Literal; a string -> Literal of a fresh string constant; vector ->
// Sequential; map -> Associative; (Ctor p ...) -> Variant.
CompileResult<CompiledPattern> Compiler::compile_pattern(const Value& pattern,
                                                        Bindings& bindings) {
  NestingScope nest(*this);
  if (nest.exceeded()) return Err(nest.error(pattern));
  auto [p, span] = pattern.split_meta();
  switch (p.kind()) {
    case ValueKind::Symbol: {
      const Symbol& sym = p.as_symbol();
      if (sym.has_ns()) {
        uint16_t k = TVK_TRY(add_constant(VMValue::symbol(intern(sym.name()))));
        return Ok(CompiledPattern::literal(k));
      }
      if (sym.name() == "_") return Ok(CompiledPattern::wildcard());
      InternKey name = intern(sym.name());
      for (const auto& [bound, first_span] : bindings) {
        if (bound != name) continue;
        CompileError e =
            CompileError(CompileErrorKind::DuplicateParameter, std::string(sym.name()))
                .with_span(span);
        if (first_span) {
          e = std::move(e).with_related(
              RelatedSpan{*first_span, SpanRole::PreviousUse, "first defined here"});
        }
        return Err(std::move(e));
      }
      uint8_t slot = TVK_TRY(declare_local_with_span(name, span));
      bindings.emplace_back(name, span);
      return Ok(CompiledPattern::bind(slot));
    }
    case ValueKind::Nil:
    case ValueKind::Bool:
    case ValueKind::Int:
    case ValueKind::Float:
    case ValueKind::Ratio:
    case ValueKind::Keyword:
    case ValueKind::String: {
      VMValue c = TVK_TRY(value_to_constant(p));
      uint16_t k = TVK_TRY(add_constant(c));
      return Ok(CompiledPattern::literal(k));
    }
    case ValueKind::Vector:
      return compile_sequential_pattern(p.as_vector(), bindings);
    case ValueKind::Map:
      return compile_associative_pattern(p.as_map(), bindings);
    case ValueKind::List: {
      const List& l = p.as_list();
      if (l.is_empty()) return Err(invalid_pattern(span));
      const std::optional<VariantCtor> ctor = TVK_TRY(pattern_constructor(*this, l, span));
      if (ctor) return variant_pattern(*this, *ctor, l, bindings, &Compiler::compile_pattern);
      return Err(CompileError::invalid_syntax("list patterns require a variant constructor")
                     .with_span(span)
                     .with_hint(constructor_hint(l[0].strip_meta(), "list patterns")));
    }
    default:  // set, native function, optic, regular expression, effect, atom
      return Err(invalid_pattern(span));
  }
}

// [p0 p1 & rest :as all]: required patterns, an optional rest pattern (matched against the
// list of the remaining items) and an optional slot for the whole value. `:as` may stand
// anywhere; a later one replaces the slot (the earlier local stays declared).
CompileResult<CompiledPattern> Compiler::compile_sequential_pattern(const ValueVector& elements,
                                                                   Bindings& bindings) {
  CompiledPattern out;
  out.kind = CompiledPattern::Kind::Sequential;
  auto on_item = [&](const Value& item) -> CompileStatus {
    // Without its position wrapper: names bound directly by vector elements carry no span.
    out.required.push_back(TVK_TRY(compile_pattern(item.strip_meta(), bindings)));
    return Ok();
  };
  auto on_rest = [&](const Value& rest) -> CompileStatus {
    out.rest = Boxed<CompiledPattern>(TVK_TRY(compile_pattern(rest, bindings)));
    return Ok();
  };
  auto on_as = [&](const Value& as) -> CompileStatus {
    const InternKey name = intern(as.strip_meta().as_symbol().name());
    const OptSpan s = as.meta_span();
    out.as_slot = TVK_TRY(declare_local_with_span(name, s));
    bindings.emplace_back(name, s);
    return Ok();
  };
  // The grammar's own errors carry no span here.
  TVK_TRY(walk_vector_pattern(elements, /*element_spans=*/false, std::nullopt, on_item, on_rest,
                              on_as));
  return Ok(std::move(out));
}

// {:keys [a] :strs [b] :syms [c] :or {a 1} :as m  pat key ...}
// Pass 1 sorts the entries (and declares the :as local at once); pass 2 declares the :keys,
// :strs, :syms names in that order, then compiles the regular bindings, then the defaults,
// which are literal constants (not expressions).
CompileResult<CompiledPattern> Compiler::compile_associative_pattern(const ValueMap& entries,
                                                                    Bindings& bindings) {
  CompiledPattern out;
  out.kind = CompiledPattern::Kind::Associative;
  auto on_as = [&](const Value& as) -> CompileStatus {
    const InternKey name = intern(as.strip_meta().as_symbol().name());
    out.as_slot = TVK_TRY(declare_local_with_span(name, as.meta_span()));
    bindings.emplace_back(name, as.meta_span());
    return Ok();
  };
  const MapPatternParts parts = TVK_TRY(split_map_pattern(*this, entries, on_as));

  auto bind_name = [&](const std::string& n, VMValue key) -> CompileResult<uint16_t> {
    uint16_t k = TVK_TRY(add_constant(key));
    InternKey name = intern(n);
    uint8_t slot = TVK_TRY(declare_local(name));
    bindings.emplace_back(name, std::nullopt);
    out.keys.emplace_back(k, CompiledPattern::bind(slot));
    return Ok(k);
  };
  for (const std::string& n : parts.key_names) TVK_TRY(bind_name(n, VMValue::keyword(intern(n))));
  std::vector<uint16_t> str_keys;  // the :or defaults of :strs names reuse these constants
  for (const std::string& n : parts.str_names) {
    str_keys.push_back(TVK_TRY(bind_name(n, string_constant(n))));
  }
  for (const std::string& n : parts.sym_names) TVK_TRY(bind_name(n, VMValue::symbol(intern(n))));
  for (const auto& [pat, key] : parts.regular) {
    VMValue kc = TVK_TRY(value_to_constant(*key));
    uint16_t k = TVK_TRY(add_constant(kc));
    out.keys.emplace_back(k, TVK_TRY(compile_pattern(*pat, bindings)));
  }

  auto index_of = [](const std::vector<std::string>& names, std::string_view n) -> size_t {
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == n) return i;
    }
    return names.size();
  };
  for (const auto& [dk, dv] : parts.defaults) {
    const Value& d = dk.strip_meta();
    uint16_t key_idx = 0;
    bool done = false;
    if (d.is_Symbol()) {
      std::string_view n = d.as_symbol().name();
      if (index_of(parts.key_names, n) < parts.key_names.size()) {
        key_idx = TVK_TRY(add_constant(VMValue::keyword(intern(n))));
        done = true;
      } else if (size_t at = index_of(parts.str_names, n); at < parts.str_names.size()) {
        key_idx = str_keys[at];
        done = true;
      } else if (index_of(parts.sym_names, n) < parts.sym_names.size()) {
        key_idx = TVK_TRY(add_constant(VMValue::symbol(intern(n))));
        done = true;
      }
    }
    if (!done) {
      VMValue kc = TVK_TRY(value_to_constant(dk));
      key_idx = TVK_TRY(add_constant(kc));
    }
    VMValue dc = TVK_TRY(value_to_constant(dv));
    uint16_t default_idx = TVK_TRY(add_constant(dc));
    out.defaults.emplace_back(key_idx, default_idx);
  }
  return Ok(std::move(out));
}

CompileResult<std::vector<std::string>> Compiler::extract_symbol_names(const Value& value) {
  const Value& v = value.strip_meta();
  if (!v.is_Vector()) {
    return Err(
        CompileError::invalid_syntax("expected vector of symbols").with_span(value.meta_span()));
  }
  std::vector<std::string> names;
  names.reserve(v.as_vector().size());
  for (const Value& e : v.as_vector()) {
    const Value& s = e.strip_meta();
    if (!s.is_Symbol() || s.as_symbol().has_ns()) {
      return Err(CompileError::invalid_syntax("expected symbol in binding list")
                     .with_span(e.meta_span()));
    }
    names.emplace_back(s.as_symbol().name());
  }
  return Ok(std::move(names));
}

CompileResult<std::vector<std::pair<Value, Value>>> Compiler::extract_defaults(
    const Value& value) {
  const Value& v = value.strip_meta();
  if (!v.is_Map()) {
    return Err(
        CompileError::invalid_syntax("expected map after :or").with_span(value.meta_span()));
  }
  std::vector<std::pair<Value, Value>> out;
  out.reserve(v.as_map().size());
  for (const auto& entry : v.as_map()) out.emplace_back(entry.first, entry.second);
  return Ok(std::move(out));
}

// =============================================================================================
// match
// =============================================================================================

// As compile_pattern, except that list patterns (at this level and in variant fields) get the
// `match` wording; patterns nested in vectors and maps go through compile_pattern.
CompileResult<CompiledPattern> Compiler::compile_match_pattern(const Value& pattern,
                                                              Bindings& bindings) {
  NestingScope nest(*this);
  if (nest.exceeded()) return Err(nest.error(pattern));
  auto [p, span] = pattern.split_meta();
  if (!p.is_List() || p.as_list().is_empty()) return compile_pattern(pattern, bindings);
  const List& l = p.as_list();
  const std::optional<VariantCtor> ctor = TVK_TRY(pattern_constructor(*this, l, span));
  if (ctor) return variant_pattern(*this, *ctor, l, bindings, &Compiler::compile_match_pattern);
  return Err(CompileError::invalid_syntax(
                 "list patterns are only supported for variant constructors in match")
                 .with_span(span)
                 .with_hint(constructor_hint(l[0].strip_meta(), "match patterns")));
}

// (match e p0 b0 p1 b1 ...): each (pattern, body) pair becomes one clause function
// "match__fn" of arity 1 (pattern names in slots 0, 1, ...; the body in tail position).
//     <e>                                (not in tail position)
//     GetLocal s | GetUpvalue i ...      (the clauses' merged captures)
//     MakeMultiClosure k n               (k: template of the clauses)
//     [span] Call 1 | TailCall 1         (TailCall only in the function's own tail)
CompileStatus Compiler::compile_match(const List& list) {
  const OptSpan span = list[0].meta_span();
  const size_t argc = list.len() - 1;
  if (argc < 3 || argc % 2 == 0) {
    return Err(CompileError::invalid_syntax("match requires a scrutinee and pattern/body pairs")
                   .with_span(span));
  }
  const InternKey fn_name = intern("match__fn");
  std::vector<ClauseCompile> clauses;
  clauses.reserve((argc - 1) / 2);
  for (size_t i = 2; i < list.len(); i += 2) {
    push_function(fn_name, 1);
    begin_scope();
    Bindings bindings;
    ClauseCompile c;
    c.patterns.push_back(TVK_TRY(compile_match_pattern(list[i], bindings)));
    TVK_TRY(compile_expr(list[i + 1]));
    emit(OpCode::Return);
    c.upvalues = current_fn().upvalues;
    c.proto = finish_function();
    c.arity = 1;
    clauses.push_back(std::move(c));
  }

  // The clause functions are finished: the scrutinee goes to the enclosing function, so the
  // captures read below are of its locals at this point.
  const bool saved = in_tail_position();
  set_tail_position(false);
  TVK_TRY(compile_expr(list[1]));
  set_tail_position(saved);
  TVK_TRY(emit_closure(std::move(clauses), /*plain_allowed=*/false));
  record_span(span);
  const bool tail = in_tail_position() && current_fn().tail_ends_function;
  emit(tail ? OpCode::TailCall : OpCode::Call, 1);
  return Ok();
}

}  // namespace tarvolk::vm
