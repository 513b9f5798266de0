// Quote and constant conversion: source values turned into constants of the compiled code, with
// lists, vectors, maps and sets hash-consed in the compiler's own heap.
// Tested by tests/cpp/compiler/codegen_test.cpp and eval_test.cpp.
#include <string>
#include <vector>

#include "core/vm/compiler/compiler.h"
#include "core/vm/source_scalar.h"

namespace tarvolk::vm {

namespace {

CompileError cannot_quote(const std::optional<span::Span>& span) {
  return CompileError(CompileErrorKind::UnsupportedExpression, "cannot quote this value")
      .with_span(span);
}

// One collection being converted: its source, how far the walk has come, and what has been
// converted so far.
struct ConvFrame {
  const Value* coll;  // the collection, without Meta
  size_t index = 0;   // list and vector: next element
  ValueMap::const_iterator map_it{};
  ValueSet::const_iterator set_it{};
  bool at_value = false;  // map: the key of the current entry is done
  VMValue key;            // map: the converted key waiting for its value
  VMVector::Builder items;
  VMMap map;
  VMSet set;

  explicit ConvFrame(const Value* c) : coll(c) {
    if (c->is_Map()) map_it = c->as_map().begin();
    if (c->is_Set()) set_it = c->as_set().begin();
  }

  // The next element to convert, or nullptr when every element is done.
  const Value* next_child() {
    switch (coll->kind()) {
      case ValueKind::List:
        return index < coll->as_list().len() ? &coll->as_list()[index++] : nullptr;
      case ValueKind::Vector:
        return index < coll->as_vector().size() ? &coll->as_vector()[index++] : nullptr;
      case ValueKind::Map:
        if (map_it == coll->as_map().end()) return nullptr;
        return at_value ? &map_it->second : &map_it->first;
      case ValueKind::Set:
        if (set_it == coll->as_set().end()) return nullptr;
        return &*set_it++;
      default:
        return nullptr;
    }
  }

  // Takes the converted value of the child that next_child returned last.
  void accept(VMValue v) {
    switch (coll->kind()) {
      case ValueKind::List:
      case ValueKind::Vector:
        items.push_back(v);
        break;
      case ValueKind::Map:
        if (!at_value) {
          key = v;
          at_value = true;
        } else {
          map = std::move(map).insert(key, v);
          at_value = false;
          ++map_it;
        }
        break;
      case ValueKind::Set:
        set = std::move(set).insert(v);
        break;
      default:
        break;
    }
  }
};

// Used by an assertion only.
[[maybe_unused]] bool is_collection(const Value& v) {
  return v.is_List() || v.is_Vector() || v.is_Map() || v.is_Set();
}

}  // namespace

// A walk with an explicit stack of open collections, so any nesting converts without deep C++
// recursion. The compiler's heap never collects, so nothing needs rooting. Objects inserted
// before a failure stay in the heap.
CompileResult<VMValue> Compiler::value_to_constant(const Value& value) {
  // A scalar, string, symbol, keyword or regex converts at once; a collection gives none (the
  // caller opens a frame for it); other kinds fail.
  auto leaf = [this](const Value& wrapped) -> CompileResult<std::optional<VMValue>> {
    const Value& v = wrapped.strip_meta();
    if (std::optional<VMValue> s = scalar_to_vm(v)) return Ok(s);
    switch (v.kind()) {
      case ValueKind::String:  // a fresh object each time, without content hash
        return Ok(std::optional<VMValue>(string_constant(v.as_string())));
      case ValueKind::Regex:
        return Ok(std::optional<VMValue>(
            VMValue::heap_ref(heap_.insert_constant(HeapObject(v.as_regex())))));
      case ValueKind::Symbol:
        return Ok(std::optional<VMValue>(VMValue::symbol(intern_full_name(v.as_symbol()))));
      case ValueKind::Keyword:
        return Ok(std::optional<VMValue>(VMValue::keyword(intern_full_name(v.as_keyword()))));
      case ValueKind::List:
      case ValueKind::Vector:
      case ValueKind::Map:
      case ValueKind::Set:
        return Ok(std::optional<VMValue>());
      default:  // native function, optic, effect, atom
        return Err(cannot_quote(wrapped.meta_span()));
    }
  };
  // The hash-consed object of a finished collection.
  auto finish = [this](ConvFrame& f) -> VMValue {
    switch (f.coll->kind()) {
      case ValueKind::List:
      case ValueKind::Vector: {
        SeqData seq{std::move(f.items).build(),
                    f.coll->is_List() ? SeqKind::List : SeqKind::Vector};
        return VMValue::heap_ref(heap_.intern_seq(std::move(seq)));
      }
      case ValueKind::Map:
        return VMValue::heap_ref(heap_.intern_map(std::move(f.map)));
      default:
        return VMValue::heap_ref(heap_.intern_set(std::move(f.set)));
    }
  };

  std::optional<VMValue> root = TVK_TRY(leaf(value));
  if (root) return Ok(*root);
  std::vector<ConvFrame> stack;
  stack.emplace_back(&value.strip_meta());
  while (true) {
    ConvFrame& top = stack.back();
    if (const Value* child = top.next_child()) {
      std::optional<VMValue> v = TVK_TRY(leaf(*child));
      if (v) {
        top.accept(*v);
      } else {
        const Value* inner = &child->strip_meta();
        TVK_ASSERT(is_collection(*inner));
        stack.emplace_back(inner);  // `top` is not used past this point
      }
      continue;
    }
    VMValue done = finish(top);
    stack.pop_back();
    if (stack.empty()) return Ok(done);
    stack.back().accept(done);
  }
}

// (quote x):  Const k(x)
// No span is recorded; evaluating the form again pushes the same object.
CompileStatus Compiler::compile_quote(const List& list) {
  if (list.len() != 2) {
    return Err(CompileError::invalid_syntax("quote expects exactly 1 argument")
                   .with_span(list[0].meta_span()));
  }
  VMValue c = TVK_TRY(value_to_constant(list[1]));
  return emit_constant(c);
}

}  // namespace tarvolk::vm
