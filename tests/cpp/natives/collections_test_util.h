// Helpers of the collection and higher-order native tests: machine values written as data
// text (read with the Reader and converted), native calls by name, and a compact rendering of
// results. Used by collections_test.cpp and higher_order_test.cpp.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/reader.h"
#include "core/vm/interface.h"
#include "core/vm/vm.h"

namespace tarvolk::vm::colls_testing {

// nil true 1 1.5 1/2 "s" :k sym (1 2) [1 2] {:a 1, :b 2} #{1 2} (Name 1 2) <kind> <stale>;
// map entries and set members sorted by their text.
inline std::string show(const VM& vm, VMValue v) {
  switch (v.tag()) {
    case ValueTag::Nil: return "nil";
    case ValueTag::Bool: return v.bool_value() ? "true" : "false";
    case ValueTag::Int: return std::to_string(v.int_value());
    case ValueTag::Float: return float_text(v.float_value());
    case ValueTag::Ratio: return std::to_string(v.numer()) + "/" + std::to_string(v.denom());
    case ValueTag::Symbol: return std::string(vm.interner().resolve(v.intern_key()));
    case ValueTag::Keyword: return ":" + std::string(vm.interner().resolve(v.intern_key()));
    case ValueTag::NativeFn: return "<native " + std::to_string(v.native_index()) + ">";
    case ValueTag::Unbound: return "<unbound>";
    case ValueTag::HeapRef: break;
  }
  const HeapObject* o = vm.heap().get(v.heap_key());
  if (o == nullptr) return "<stale>";
  auto join = [](std::vector<std::string> parts, bool sorted, std::string_view sep) {
    if (sorted) std::sort(parts.begin(), parts.end());
    std::string s;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) s += sep;
      s += parts[i];
    }
    return s;
  };
  std::vector<std::string> parts;
  switch (o->kind()) {
    case HeapKind::String: return "\"" + std::string(o->as_string()->view()) + "\"";
    case HeapKind::Seq: {
      const VMVector data = o->as_seq()->data;
      const bool list = o->as_seq()->kind == SeqKind::List;
      for (const VMValue& e : data) parts.push_back(show(vm, e));
      return (list ? "(" : "[") + join(parts, false, " ") + (list ? ")" : "]");
    }
    case HeapKind::Map: {
      const VMMap map = *o->as_map();
      for (const auto& [k, x] : map) parts.push_back(show(vm, k) + " " + show(vm, x));
      return "{" + join(parts, true, ", ") + "}";
    }
    case HeapKind::Set: {
      const VMSet set = *o->as_set();
      for (const VMValue& m : set) parts.push_back(show(vm, m));
      return "#{" + join(parts, true, " ") + "}";
    }
    case HeapKind::Variant: {
      const VariantInstance inst = *o->as_variant();
      std::string head = "#" + std::to_string(inst.tag);
      if (const TypeDef* t = vm.type_registry().get(inst.type_id());
          t != nullptr && inst.variant_index() < t->variants.size()) {
        head = std::string(vm.interner().resolve(t->variants[inst.variant_index()].name));
      }
      parts.push_back(head);
      for (const VMValue& f : inst.fields) parts.push_back(show(vm, f));
      return "(" + join(parts, false, " ") + ")";
    }
    default: return "<object>";
  }
}

// The value of the last form of `src` evaluated on `rt`, shown, or "error: " and the
// evaluation error's text.
inline std::string eval_show(Runtime& rt, std::string_view src) {
  auto r = rt.eval_str(src);
  if (r.is_err()) return "error: " + r.error().display();
  return show(rt.vm(), r.value());
}

// One machine with collection inhibited for the harness's life, as it is while natives run:
// the values the tests hold in C++ locals stay alive.
class Harness {
 public:
  Harness() : no_gc_(vm_.heap()) {}

  VM& vm() { return vm_; }

  // Every form of `text` as a machine value: lists, vectors, maps (canonical keys, as compiled
  // literals have), sets, strings (fresh objects), numbers, keywords; a bare symbol naming a
  // global is that global's value (so `inc` is a function), (quote x) is x unevaluated.
  std::vector<VMValue> vals(std::string_view text) {
    Reader reader(text);
    auto forms = reader.read_all();
    EXPECT_TRUE(forms.is_ok()) << text;
    std::vector<VMValue> out;
    if (forms.is_err()) return out;
    for (const Value& f : forms.value()) out.push_back(convert(f, /*top=*/true));
    return out;
  }
  VMValue val(std::string_view text) {
    std::vector<VMValue> v = vals(text);
    EXPECT_EQ(v.size(), 1u) << text;
    return v.empty() ? VMValue::nil() : v[0];
  }

  // The native `name` called with `args` (collection stays inhibited, its callbacks included),
  // rendered: the value's text or "error: " and the error's display text.
  std::string call(std::string_view name, std::span<const VMValue> args) {
    return show(raw_call(name, args));
  }
  std::string call(std::string_view name, std::string_view args_text) {
    std::vector<VMValue> args = vals(args_text);
    return call(name, args);
  }
  NativeResult raw_call(std::string_view name, std::span<const VMValue> args) {
    const auto table = vm_.native_table();
    for (uint32_t i = 0; i < table.size(); ++i) {
      if (table[i].name != name) continue;
      GcInhibitScope bracket(vm_.heap());  // the native's own, as the machine raises it
      return vm_.call_native_by_idx(i, args);
    }
    ADD_FAILURE() << "no native " << name;
    return Err(VMError::value_error("no native"));
  }
  NativeResult raw_call(std::string_view name, std::string_view args_text) {
    std::vector<VMValue> args = vals(args_text);
    return raw_call(name, args);
  }

  std::string show(const NativeResult& r) {
    return r.is_err() ? "error: " + r.error().display() : show(r.value());
  }
  std::string show(VMValue v) { return colls_testing::show(vm_, v); }

  // Registers a host function and returns its value (also bound as a global of that name).
  VMValue host(std::string_view name, HostFunction f) {
    return VMValue::native_fn(vm_.register_dynamic_native(name, std::move(f)));
  }

 private:
  VMValue convert(const Value& form, bool top) {
    const Value& v = form.strip_meta();
    switch (v.kind()) {
      case Value::Kind::Nil: return VMValue::nil();
      case Value::Kind::Bool: return VMValue::boolean(v.as_bool());
      case Value::Kind::Int: return VMValue::integer(v.as_int());
      case Value::Kind::Float: return VMValue::floating(v.as_float());
      case Value::Kind::Ratio: return VMValue::ratio(v.as_ratio().numer, v.as_ratio().denom);
      case Value::Kind::String:
        return VMValue::heap_ref(vm_.heap().alloc_no_gc(SharedString(v.as_string())));
      case Value::Kind::Keyword:
        return VMValue::keyword(vm_.interner().intern(v.as_keyword().to_string()));
      case Value::Kind::Symbol: {
        const InternKey k = vm_.interner().intern(v.as_symbol().to_string());
        if (top) {
          if (auto g = vm_.get_global(k)) return *g;
        }
        return VMValue::symbol(k);
      }
      case Value::Kind::List: {
        std::vector<Value> items(v.as_list().iter().begin(), v.as_list().iter().end());
        if (items.size() == 2 && items[0].strip_meta().is_Symbol() &&
            items[0].strip_meta().as_symbol().name() == "quote") {
          return convert(items[1], false);
        }
        return make_seq(items, SeqKind::List);
      }
      case Value::Kind::Vector: {
        std::vector<Value> items(v.as_vector().begin(), v.as_vector().end());
        return make_seq(items, SeqKind::Vector);
      }
      case Value::Kind::Map: {
        std::vector<VMValue> kvs;
        for (const auto& [k, x] : v.as_map()) {
          kvs.push_back(convert(k, false));
          kvs.push_back(convert(x, false));
        }
        return VMValue::heap_ref(vm_.make_map_from(kvs));
      }
      case Value::Kind::Set: {
        std::vector<VMValue> members;
        for (const Value& m : v.as_set()) members.push_back(convert(m, false));
        return VMValue::heap_ref(vm_.make_set_from(members));
      }
      default:
        ADD_FAILURE() << "unsupported literal kind " << v.type_name();
        return VMValue::nil();
    }
  }
  VMValue make_seq(const std::vector<Value>& items, SeqKind kind) {
    VMVector::Builder b;
    for (const Value& x : items) b.push_back(convert(x, false));
    return VMValue::heap_ref(vm_.heap().alloc_no_gc(SeqData{std::move(b).build(), kind}));
  }

  VM vm_;
  GcInhibitScope no_gc_;
};

// One row of a table: native, argument text, expected rendering.
struct Case {
  const char* native;
  const char* args;
  const char* expect;
};

inline void run_cases(Harness& h, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(h.call(c.native, c.args), c.expect) << "(" << c.native << " " << c.args << ")";
  }
}

}  // namespace tarvolk::vm::colls_testing
