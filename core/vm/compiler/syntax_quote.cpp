// Syntax-quote: templates instantiated at run time, with unquote, unquote-splicing (through the
// globals concat and vec) and generated symbols for names ending in "#".
// Tested by tests/cpp/compiler/macros_test.cpp.
#include <string>
#include <unordered_map>

#include "core/vm/compiler/compiler.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

using OptSpan = std::optional<span::Span>;
// Base text -> generated name, shared by every element of one syntax-quote form.
using GensymMap = std::unordered_map<std::string, InternKey>;

CompileError syntax(std::string message, const OptSpan& span) {
  return CompileError::invalid_syntax(std::move(message)).with_span(span);
}

// Whether `v` (looked through) is a list headed by a symbol with this name.
bool is_headed_by(const Value& v, std::string_view name) {
  const Value& s = v.strip_meta();
  if (!s.is_List() || s.as_list().is_empty()) return false;
  const Value& h = s.as_list()[0].strip_meta();
  return h.is_Symbol() && h.as_symbol().name() == name;
}

bool is_unquote(const Value& v) { return is_headed_by(v, "unquote"); }
bool is_unquote_splicing(const Value& v) { return is_headed_by(v, "unquote-splicing"); }

class SyntaxQuote {
 public:
  explicit SyntaxQuote(Compiler& c) : c_(c) {}

  // Pushes one instantiated template element.
  CompileStatus expr(const Value& wrapped) {
    Compiler::NestingScope nesting(c_);
    if (nesting.exceeded()) return Err(nesting.error(wrapped));
    const Value& v = wrapped.strip_meta();
    if (v.is_Symbol()) {
      std::string_view name = v.as_symbol().name();
      if (!name.empty() && name.back() == '#') return gensym(name.substr(0, name.size() - 1));
      return c_.emit_constant(TVK_TRY(c_.value_to_constant(v)));
    }
    if (v.is_List()) {
      if (is_unquote(v)) {
        if (v.as_list().len() != 2) {
          return Err(syntax("unquote expects 1 argument", wrapped.meta_span()));
        }
        return c_.compile_expr(v.as_list()[1]);
      }
      if (is_unquote_splicing(v)) {
        return Err(syntax("unquote-splicing not in list context", wrapped.meta_span()));
      }
      return sequence(v, wrapped.meta_span());
    }
    if (v.is_Vector()) return sequence(v, wrapped.meta_span());
    return c_.emit_constant(TVK_TRY(c_.value_to_constant(v)));
  }

 private:
  // Generated names are numbered by the machine's counter: unique for the machine's life.
  CompileStatus gensym(std::string_view base) {
    auto it = names_.find(std::string(base));
    InternKey key;
    if (it != names_.end()) {
      key = it->second;
    } else {
      uint64_t n = c_.next_gensym();
      key = c_.intern(std::string(base) + "__" + std::to_string(n) + "__auto");
      names_.emplace(std::string(base), key);
    }
    return c_.emit_constant(VMValue::symbol(key));
  }

  // A list or vector template. Without splicing:  <elements> MakeList|MakeVector n
  // With splicing:  MakeList 0, then per element either
  //   <spliced form> GetGlobal k(concat) Call 2          (unquote-splicing)
  //   <element> MakeList 1 GetGlobal k(concat) Call 2    (any other element)
  // and for a vector finally GetGlobal k(vec) Call 1.
  CompileStatus sequence(const Value& v, const OptSpan& span) {
    const bool is_list = v.is_List();
    std::vector<const Value*> elements;
    if (is_list) {
      for (const Value& e : v.as_list()) elements.push_back(&e);
    } else {
      for (const Value& e : v.as_vector()) elements.push_back(&e);
    }
    bool saved = c_.in_tail_position();
    c_.set_tail_position(false);
    CompileStatus r = sequence_elements(elements, is_list, span);
    c_.set_tail_position(saved);
    return r;
  }

  CompileStatus sequence_elements(const std::vector<const Value*>& elements, bool is_list,
                                  const OptSpan& span) {
    bool splicing = false;
    for (const Value* e : elements) splicing = splicing || is_unquote_splicing(*e);
    if (!splicing) {
      if (elements.size() > Compiler::kMaxElements) {
        return Err(syntax(is_list ? "list too large" : "vector too large", span));
      }
      for (const Value* e : elements) TVK_TRY(expr(*e));
      c_.emit_x(is_list ? OpCode::MakeList : OpCode::MakeVector,
                static_cast<uint16_t>(elements.size()));
      return Ok();
    }
    const uint16_t concat = TVK_TRY(c_.add_constant(VMValue::symbol(c_.intern("concat"))));
    c_.emit_x(OpCode::MakeList, 0);
    for (const Value* e : elements) {
      if (is_unquote_splicing(*e)) {
        const List& l = e->strip_meta().as_list();
        if (l.len() != 2) {
          return Err(syntax("unquote-splicing expects 1 argument", e->meta_span()));
        }
        TVK_TRY(c_.compile_expr(l[1]));
      } else {
        TVK_TRY(expr(*e));
        c_.emit_x(OpCode::MakeList, 1);
      }
      c_.emit_x(OpCode::GetGlobal, concat);
      c_.emit(OpCode::Call, 2);
    }
    if (!is_list) {
      const uint16_t vec = TVK_TRY(c_.add_constant(VMValue::symbol(c_.intern("vec"))));
      c_.emit_x(OpCode::GetGlobal, vec);
      c_.emit(OpCode::Call, 1);
    }
    return Ok();
  }

  Compiler& c_;
  GensymMap names_;
};

}  // namespace

// (syntax-quote template): pushes the instantiated template.
CompileStatus Compiler::compile_syntax_quote(const List& list) {
  if (list.len() != 2) {
    return Err(syntax("syntax-quote expects exactly 1 argument", list[0].meta_span()));
  }
  SyntaxQuote sq(*this);
  return sq.expr(list[1]);
}

}  // namespace tarvolk::vm
