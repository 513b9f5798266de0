// The display and readable printers of machine values, with an explicit stack of open
// collections and variant instances instead of C++ recursion.
// Tested by tests/cpp/natives/print_test.cpp and tests/cpp/runtime/printer_test.cpp.
#include "core/vm/printer.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "core/support/utf8.h"
#include "core/vm/vm.h"

namespace tarvolk::vm {

namespace {

std::atomic<size_t> g_max_text_size{size_t{1} << 30};

template <class Out>
void append_int(Out& out, int64_t i) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, res.ptr);
}

template <class Out>
void append_float(Out& out, double f) {
  if constexpr (std::is_same_v<Out, std::string>) {
    append_float_text(out, f);
  } else {
    out += float_text(f);  // at most 343 characters
  }
}

template <class Out>
void append_escaped_to(Out& out, std::string_view s) {
  size_t run = 0;  // start of the pending run of bytes that need no escape
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c != '\\' && c != '"') continue;
    out.append(s.data() + run, i - run);
    out += '\\';
    out += c;
    run = i + 1;
  }
  out.append(s.data() + run, s.size() - run);
}

// A native's text as the printer writes it: through a buffer on the C++ stack, which takes a
// character or a short token inline, into the text (whose growth is charged once it is large)
// every kBuffer bytes and at flush(). A token that does not fit the buffer goes straight into
// the text, so less than kBuffer bytes are off the account at any time. Printing appends a
// character or a few at a time, and the text's own append costs a call each.
class BufferedText {
 public:
  static constexpr size_t kBuffer = 1024;
  explicit BufferedText(NativeText& out) : out_(out) {}
  BufferedText(const BufferedText&) = delete;
  BufferedText& operator=(const BufferedText&) = delete;

  size_t size() const { return out_.size() + used_; }
  [[gnu::always_inline]] void operator+=(char c) {
    if (used_ == kBuffer) [[unlikely]] flush();
    buf_[used_++] = c;
  }
  [[gnu::always_inline]] void operator+=(std::string_view s) { append(s.data(), s.size()); }
  [[gnu::always_inline]] void append(const char* first, const char* last) {
    append(first, static_cast<size_t>(last - first));
  }
  [[gnu::always_inline]] void append(const char* p, size_t n) {
    if (n > kBuffer - used_) [[unlikely]] {
      append_long(p, n);
      return;
    }
    std::memcpy(buf_ + used_, p, n);
    used_ += n;
  }
  // Moves what the buffer holds into the text. Inside a native, a growth past the limit
  // throws memory::LimitReached.
  [[gnu::noinline]] void flush() {
    out_.append(buf_, used_);
    used_ = 0;
  }

 private:
  // What the buffer cannot take: after a flush, into the buffer again, or into the text when
  // it is longer than the buffer.
  [[gnu::noinline]] void append_long(const char* p, size_t n) {
    flush();
    if (n > kBuffer) {
      out_.append(p, n);
      return;
    }
    std::memcpy(buf_, p, n);
    used_ = n;
  }

  NativeText& out_;
  size_t used_ = 0;
  char buf_[kBuffer];
};

// One pass over a value with a work stack. Reads the heap, interner and type registry only;
// heap objects cannot move meanwhile, as nothing is allocated in the heap. Writes to a
// std::string, or to a native's text (NativeText) through a BufferedText.
template <class Out>
class Printer {
 public:
  // `poll`, when given, is asked once per element printed (VM::poll).
  Printer(const VM& vm, Out& out, VM* poll = nullptr)
      : vm_(vm), out_(out), limit_(max_text_size()), poll_(poll) {}

  // False when the text grew beyond max_text_size() or the poll failed (printing stopped
  // there).
  bool print(VMValue v, bool pr) {
    start(v, pr);
    return drain();
  }
  bool print_variant(const VariantInstance& inst, bool pr) {
    start_variant(inst, pr);
    return drain();
  }

 private:
  struct Frame {
    enum class Kind : uint8_t { Seq, Set, Map, Variant };
    Kind kind = Kind::Seq;
    bool pr = true;                         // Variant: fields in readable form
    bool map_value = false;                 // Map: the value of the current entry comes next
    char close = ')';                       // Seq: the closing bracket
    size_t i = 0;                           // Seq, Variant: next position; Set, Map: items printed
    size_t n = 0;                           // Seq, Variant: positions to print
    const VMVector* items = nullptr;        // Seq
    const VariantInstance* inst = nullptr;  // Variant
    const VariantDef* def = nullptr;        // Variant
  };

  // Writes a value that has no parts, or the opening of one that has and pushes its frame.
  void start(VMValue v, bool pr) {
    for (;;) {
      switch (v.tag()) {
        case ValueTag::Nil:
          if (pr) out_ += "nil";
          return;
        case ValueTag::Bool:
          out_ += v.bool_value() ? "true" : "false";
          return;
        case ValueTag::Int:
          append_int(out_, v.int_value());
          return;
        case ValueTag::Float:
          append_float(out_, v.float_value());
          return;
        case ValueTag::Ratio:
          append_int(out_, v.numer());
          out_ += '/';
          append_int(out_, v.denom());
          return;
        case ValueTag::Symbol:
          out_ += vm_.interner().resolve(v.intern_key());
          return;
        case ValueTag::Keyword:
          out_ += ':';
          out_ += vm_.interner().resolve(v.intern_key());
          return;
        case ValueTag::NativeFn:
          out_ += "<native-fn>";
          return;
        case ValueTag::Unbound:
          out_ += "<invalid>";
          return;
        case ValueTag::HeapRef:
          break;
      }
      const HeapObject* obj = vm_.heap().get(v.heap_key());
      if (obj == nullptr) {
        out_ += "<invalid>";
        return;
      }
      switch (obj->kind()) {
        case HeapKind::String: {
          const std::string_view text = obj->as_string()->view();
          if (!pr) {
            out_ += text;
            return;
          }
          out_ += '"';
          append_escaped_to(out_, text);
          out_ += '"';
          return;
        }
        case HeapKind::Seq: {
          if (!pr) {
            out_ += "<seq>";
            return;
          }
          const SeqData* seq = obj->as_seq();
          const bool list = seq->kind == SeqKind::List;
          out_ += list ? '(' : '[';
          Frame f;
          f.kind = Frame::Kind::Seq;
          f.close = list ? ')' : ']';
          f.items = &seq->data;
          f.n = seq->data.size();
          stack_.push_back(f);
          return;
        }
        case HeapKind::Set: {
          if (!pr) {
            out_ += "<set>";
            return;
          }
          const VMSet* set = obj->as_set();
          out_ += "#{";
          Frame f;
          f.kind = Frame::Kind::Set;
          stack_.push_back(f);
          set_its_.push_back(set->begin());
          set_its_.push_back(set->end());
          return;
        }
        case HeapKind::Map: {
          if (!pr) {
            out_ += "<map>";
            return;
          }
          const VMMap* map = obj->as_map();
          out_ += '{';
          Frame f;
          f.kind = Frame::Kind::Map;
          stack_.push_back(f);
          map_its_.push_back(map->begin());
          map_its_.push_back(map->end());
          return;
        }
        case HeapKind::Closure:
          out_ += "<fn>";
          return;
        case HeapKind::ClosureTemplate:
          out_ += "<closure-template>";
          return;
        case HeapKind::Continuation:
          out_ += "<continuation>";
          return;
        case HeapKind::Atom:
          out_ += "<atom>";
          return;
        case HeapKind::Optic:
          out_ += "<optic>";
          return;
        case HeapKind::KeyBox:
          if (!pr) {
            out_ += "<keybox>";
            return;
          }
          v = obj->as_key_box()->value;  // the boxed value's readable form
          continue;
        case HeapKind::Regex:
          out_ += "<regex>";
          return;
        case HeapKind::Effect:
          out_ += "<effect #";
          out_ += std::to_string(obj->as_effect()->id);
          out_ += '>';
          return;
        case HeapKind::Variant:
          start_variant(*obj->as_variant(), pr);
          return;
      }
      out_ += "<invalid>";
      return;
    }
  }

  // "#Type/Variant", or "#Type/Variant{" with a frame for the fields.
  void start_variant(const VariantInstance& inst, bool pr) {
    const TypeDef* type = vm_.type_registry().get(inst.type_id());
    if (type == nullptr || inst.variant_index() >= type->variants.size()) {
      out_ += "<unknown-variant>";
      return;
    }
    const VariantDef& def = type->variants[inst.variant_index()];
    out_ += '#';
    out_ += vm_.interner().resolve(type->name);
    out_ += '/';
    out_ += vm_.interner().resolve(def.name);
    if (inst.fields.empty()) return;
    out_ += '{';
    Frame f;
    f.kind = Frame::Kind::Variant;
    f.pr = pr;
    f.inst = &inst;
    f.def = &def;
    f.n = std::min(inst.fields.size(), def.field_names.size());
    stack_.push_back(f);
  }

  // Advances the innermost open frame until the stack is empty or the text is too long.
  // `start` may push, so a frame is updated before the element it hands to `start` is printed.
  bool drain() {
    while (!stack_.empty()) {
      if (out_.size() > limit_) return false;
      if (poll_ != nullptr && poll_->poll().is_err()) return false;
      Frame& f = stack_.back();
      switch (f.kind) {
        case Frame::Kind::Seq: {
          if (f.i == f.n) {
            out_ += f.close;
            stack_.pop_back();
            break;
          }
          if (f.i > 0) out_ += ' ';
          const VMValue v = (*f.items)[f.i++];
          start(v, true);
          break;
        }
        case Frame::Kind::Variant: {
          if (f.i == f.n) {
            out_ += '}';
            stack_.pop_back();
            break;
          }
          if (f.i > 0) out_ += ", ";
          out_ += vm_.interner().resolve(f.def->field_names[f.i]);
          out_ += ": ";
          const bool pr = f.pr;
          const VMValue v = f.inst->fields[f.i++];
          start(v, pr);
          break;
        }
        case Frame::Kind::Set: {
          const size_t top = set_its_.size() - 2;
          if (set_its_[top] == set_its_[top + 1]) {
            out_ += '}';
            set_its_.resize(top);
            stack_.pop_back();
            break;
          }
          if (f.i++ > 0) out_ += ' ';
          const VMValue v = *set_its_[top];
          ++set_its_[top];
          start(v, true);
          break;
        }
        case Frame::Kind::Map: {
          const size_t top = map_its_.size() - 2;
          if (f.map_value) {
            f.map_value = false;
            const VMValue v = map_its_[top]->second;
            ++map_its_[top];
            out_ += ' ';
            start(v, true);
            break;
          }
          if (map_its_[top] == map_its_[top + 1]) {
            out_ += '}';
            map_its_.resize(top);
            stack_.pop_back();
            break;
          }
          if (f.i++ > 0) out_ += ' ';
          f.map_value = true;
          const VMValue k = map_its_[top]->first;
          start(k, true);
          break;
        }
      }
    }
    return out_.size() <= limit_;
  }

  const VM& vm_;
  Out& out_;
  const size_t limit_;
  VM* const poll_;
  // As deep as the value printed: native temporaries, charged once large, so that printing a
  // deep value inside a native cannot pass the limit unseen.
  memory::TemporaryVector<Frame> stack_;
  // Per open set (map): its current iterator, then its end; the innermost pair is last.
  memory::TemporaryVector<VMSet::const_iterator> set_its_;
  memory::TemporaryVector<VMMap::const_iterator> map_its_;
};

// Cuts a text that grew beyond max_text_size() back to that size (keeping at least the `from`
// bytes that were there before, and whole characters) and marks the cut with "...".
void cut(std::string& out, size_t from) {
  size_t end = std::max(from, std::min(out.size(), max_text_size()));
  while (end > from && end < out.size() &&
         utf8::is_continuation(static_cast<unsigned char>(out[end]))) {
    --end;
  }
  out.resize(end);
  out += "...";
}

}  // namespace

namespace {

template <class Out>
bool append_bounded_polled(Out& out, const VM& vm, VMValue v, bool pr, VM* poll) {
  if (!pr) {
    // The display form of a string is its text: no printer state needed.
    if (v.is_heap_ref()) {
      const HeapObject* obj = vm.heap().get(v.heap_key());
      if (obj != nullptr && obj->kind() == HeapKind::String) {
        out += obj->as_string()->view();
        return out.size() <= max_text_size();
      }
    } else if (v.is_nil()) {
      return out.size() <= max_text_size();
    }
  }
  if constexpr (std::is_same_v<Out, std::string>) {
    return Printer<Out>(vm, out, poll).print(v, pr);
  } else {
    BufferedText text(out);
    const bool within = Printer<BufferedText>(vm, text, poll).print(v, pr);
    text.flush();
    return within;
  }
}

}  // namespace

bool append_bounded(std::string& out, const VM& vm, VMValue v, bool pr) {
  return append_bounded_polled(out, vm, v, pr, nullptr);
}

bool append_bounded(NativeText& out, VM& vm, VMValue v, bool pr) {
  return append_bounded_polled(out, vm, v, pr, &vm);
}

size_t max_text_size() {
  return g_max_text_size.load(std::memory_order_relaxed);
}

size_t set_max_text_size(size_t bytes) {
  return g_max_text_size.exchange(bytes, std::memory_order_relaxed);
}

VMError text_too_large() {
  return VMError::value_error("text too large (over " + std::to_string(max_text_size()) +
                              " bytes)");
}

void append_display(std::string& out, const VM& vm, VMValue v) {
  const size_t from = out.size();
  if (!append_bounded(out, vm, v, false)) cut(out, from);
}

void append_readable(std::string& out, const VM& vm, VMValue v) {
  const size_t from = out.size();
  if (!append_bounded(out, vm, v, true)) cut(out, from);
}

void append_escaped(std::string& out, std::string_view s) { append_escaped_to(out, s); }

std::string value_to_string(const VM& vm, VMValue v) {
  std::string out;
  append_display(out, vm, v);
  return out;
}

std::string value_to_pr_string(const VM& vm, VMValue v) {
  std::string out;
  append_readable(out, vm, v);
  return out;
}

std::string variant_to_string(const VM& vm, const VariantInstance& inst, bool pr) {
  std::string out;
  if (!Printer<std::string>(vm, out).print_variant(inst, pr)) cut(out, 0);
  return out;
}

std::string escape_string(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_escaped(out, s);
  return out;
}

Result<SharedString, VMError> get_string(const VM& vm, VMValue v) {
  if (v.is_heap_ref()) {
    const HeapObject* obj = vm.heap().get(v.heap_key());
    if (obj != nullptr) {
      if (const SharedString* s = obj->as_string()) return Ok(*s);
    }
  }
  return Err(VMError::type_error("expected a string"));
}

}  // namespace tarvolk::vm
