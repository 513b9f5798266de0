// Regular-expression natives over the engine of core/support/regex.h: re-pattern, re-find,
// re-matches, re-seq, and replace / replace-first with a plain-text or regex pattern.
// Tested by tests/cpp/natives/strings_test.cpp.
#include <algorithm>
#include <string>
#include <vector>

#include "core/support/regex.h"
#include "core/vm/natives/args.h"
#include "core/vm/printer.h"

namespace tarvolk::vm {

using namespace natives;

namespace {

Result<Regex, VMError> compile(std::string_view pattern) {
  Result<Regex, std::string> rx = Regex::compile(pattern);
  if (rx.is_err()) return Err(VMError::value_error("invalid regex: " + rx.error()));
  return Ok(std::move(rx).value());
}

// The regex of argument 0 (a copy sharing the compiled program), else "expected a regex".
Result<Regex, VMError> regex_arg(const VM& vm, VMValue v) {
  const HeapObject* o = live_object(vm, v);
  if (o == nullptr || o->as_regex() == nullptr) return Err(VMError::type_error("expected a regex"));
  return Ok(*o->as_regex());
}

// Occurrences of the non-empty plain text `from` in s (all, or at most one).
size_t count_occurrences(std::string_view s, std::string_view from, bool all) {
  size_t n = 0;
  for (size_t at = s.find(from); at != std::string_view::npos;
       at = s.find(from, at + from.size())) {
    ++n;
    if (!all) break;
  }
  return n;
}

// Every (all) or the first occurrence of the plain text `from` replaced literally by `to`.
// An empty `from` occurs at every character boundary. A result that would grow beyond
// max_text_size() (many occurrences times a long replacement) is an error.
Result<NativeText, VMError> replace_text(std::string_view s, std::string_view from,
                                         std::string_view to, bool all) {
  if (to.size() > from.size()) {
    size_t count = 1;  // the empty text once, for replace-first
    if (from.empty() && all) {
      for_each_char(s, [&](std::string_view) { ++count; });
    } else if (!from.empty()) {
      count = count_occurrences(s, from, all);
    }
    const size_t growth = to.size() - from.size();
    const size_t limit = max_text_size();
    if (count > 0 && (limit - std::min(s.size(), limit)) / count < growth) {
      return Err(text_too_large());
    }
  }
  NativeText out;
  if (from.empty()) {
    if (!all) {
      out.reserve(to.size() + s.size());
      out.append(to);
      out.append(s);
      return Ok(std::move(out));
    }
    for_each_char(s, [&](std::string_view ch) {
      out.append(to);
      out.append(ch);
    });
    out.append(to);
    return Ok(std::move(out));
  }
  out.reserve(s.size());
  size_t pos = 0;
  for (;;) {
    const size_t at = s.find(from, pos);
    if (at == std::string_view::npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
    if (!all) break;
  }
  out.append(s.substr(pos));
  return Ok(std::move(out));
}

NativeResult replace_impl(VM& vm, Args args, bool all) {
  TVK_TRY(exactly(args, 3));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  const SharedString replacement = TVK_TRY(get_string(vm, args[2]));
  const HeapObject* pattern = live_object(vm, args[1]);
  if (pattern != nullptr) {
    if (const SharedString* text = pattern->as_string()) {
      const NativeText out =
          TVK_TRY(replace_text(s.view(), text->view(), replacement.view(), all));
      return Ok(vm.alloc_string(out));
    }
    if (const Regex* rx = pattern->as_regex()) {
      const size_t limit = max_text_size();
      const std::optional<NativeText> out =
          all ? rx->replace_all(s.view(), replacement.view(), limit)
              : rx->replace_first(s.view(), replacement.view(), limit);
      if (!out) return Err(text_too_large());
      return Ok(vm.alloc_string(*out));
    }
  }
  return Err(VMError::type_error(all ? "replace pattern must be string or regex"
                                     : "replace-first pattern must be string or regex"));
}

}  // namespace

// (re-pattern text): a new compiled regex, or "invalid regex: " and the engine's message.
NativeResult native_re_pattern(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  const SharedString text = TVK_TRY(get_string(vm, args[0]));
  Regex rx = TVK_TRY(compile(text.view()));
  return Ok(VMValue::heap_ref(vm.heap().alloc(HeapObject(std::move(rx)))));
}

// (re-find rx s): the text of the first match, or nil.
NativeResult native_re_find(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  const Regex rx = TVK_TRY(regex_arg(vm, args[0]));
  const SharedString s = TVK_TRY(get_string(vm, args[1]));
  std::optional<Regex::Range> m = rx.find_range(s.view());
  if (!m) return Ok(VMValue::nil());
  return Ok(vm.alloc_string(s.view().substr(m->first, m->second - m->first)));
}

// (re-matches rx s): s when the whole of it matches, else nil. The pattern is wrapped as
// ^(?:pattern)$ so that an alternation is grouped before the anchors apply.
NativeResult native_re_matches(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  const Regex rx = TVK_TRY(regex_arg(vm, args[0]));
  const SharedString s = TVK_TRY(get_string(vm, args[1]));
  std::string whole = "^(?:";
  whole += rx.pattern();
  whole += ")$";
  const Regex anchored = TVK_TRY(compile(whole));
  if (!anchored.is_match(s.view())) return Ok(VMValue::nil());
  return Ok(vm.alloc_string(s));
}

// (re-seq rx s): a new list of the texts of all successive non-overlapping matches.
NativeResult native_re_seq(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  const Regex rx = TVK_TRY(regex_arg(vm, args[0]));
  const SharedString s = TVK_TRY(get_string(vm, args[1]));
  const memory::TemporaryVector<Regex::Range> ranges = rx.find_all_ranges(s.view());
  VMVector::Builder out;
  for (const Regex::Range& r : ranges) {
    out.push_back(vm.alloc_string(s.view().substr(r.first, r.second - r.first)));
  }
  return Ok(new_seq(vm, std::move(out).build(), SeqKind::List));
}

// (replace s pattern replacement), (replace-first s pattern replacement).
NativeResult native_replace(VM& vm, Args args) {
  return replace_impl(vm, args, true);
}
NativeResult native_replace_first(VM& vm, Args args) {
  return replace_impl(vm, args, false);
}

}  // namespace tarvolk::vm
