// Printing natives: str, pr-str, print, println, prn, format and join. The texts come from
// the printers (core/vm/printer.h) into a NativeText, charged while it is built once large;
// output goes through the process-wide line-buffered writer of standard output.
// Tested by tests/cpp/natives/print_test.cpp.
#include <string>

#include "core/vm/natives/args.h"
#include "core/vm/printer.h"
#include "core/vm/standard_io.h"

namespace tarvolk::vm {

using namespace natives;

namespace {

// The display forms (readable forms when `pr`) of the arguments, separated by single spaces,
// then `end`; too long a text is an error.
Result<NativeText, VMError> spaced(VM& vm, Args args, bool pr, std::string_view end) {
  NativeText out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    if (!append_bounded(out, vm, args[i], pr)) return Err(text_too_large());
  }
  out += end;
  return Ok(std::move(out));
}

}  // namespace

// (str a ...): the display forms concatenated; nil adds nothing. Allocates the result.
NativeResult native_str(VM& vm, Args args) {
  NativeText out;
  for (const VMValue& a : args) {
    if (!append_bounded(out, vm, a, false)) return Err(text_too_large());
  }
  return Ok(vm.alloc_string(out));
}

// (pr-str a): exactly one argument, although its signature reads "a ...".
NativeResult native_pr_str(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  NativeText out;
  if (!append_bounded(out, vm, args[0], true)) return Err(text_too_large());
  return Ok(vm.alloc_string(out));
}

// (print a ...): display forms, blank-separated, no line end. Allocates nothing in the heap.
NativeResult native_print(VM& vm, Args args) {
  stdio::write_stdout(TVK_TRY(spaced(vm, args, false, "")));
  return Ok(VMValue::nil());
}

// (println a ...): as print, then a line feed.
NativeResult native_println(VM& vm, Args args) {
  stdio::write_stdout(TVK_TRY(spaced(vm, args, false, "\n")));
  return Ok(VMValue::nil());
}

// (prn a ...): readable forms, blank-separated, then a line feed.
NativeResult native_prn(VM& vm, Args args) {
  stdio::write_stdout(TVK_TRY(spaced(vm, args, true, "\n")));
  return Ok(VMValue::nil());
}

// (format fmt a ...): %s, %d and %f each insert the next argument's display form (nothing when
// none is left); %% is one %; a % before any other character, or at the end, stays. Scanning
// bytes is scanning characters here: '%' and the directive letters are ASCII, and no byte of
// a multi-byte UTF-8 character is ASCII.
NativeResult native_format(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  const SharedString fmt = TVK_TRY(get_string(vm, args[0]));
  const std::string_view f = fmt.view();
  NativeText out;
  out.reserve(f.size());
  size_t next_arg = 1;
  size_t i = 0;
  while (i < f.size()) {
    const size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(f.substr(i));
      break;
    }
    out.append(f.substr(i, pct - i));
    if (pct + 1 == f.size()) {
      out += '%';
      break;
    }
    const char d = f[pct + 1];
    if (d == 's' || d == 'd' || d == 'f') {
      if (next_arg < args.size() && !append_bounded(out, vm, args[next_arg++], false)) {
        return Err(text_too_large());
      }
      i = pct + 2;
    } else if (d == '%') {
      out += '%';
      i = pct + 2;
    } else {
      out += '%';
      i = pct + 1;  // the following character is processed normally
    }
  }
  return Ok(vm.alloc_string(out));
}

// (join sep coll): the display forms of a list's or vector's elements separated by sep; nil
// gives the empty text. The separator is checked first.
NativeResult native_join(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  const SharedString sep = TVK_TRY(get_string(vm, args[0]));
  if (args[1].is_nil()) return Ok(vm.alloc_string(std::string_view()));
  const SeqData* seq = as_seq(vm, args[1]);
  if (seq == nullptr) return Err(VMError::type_error("join requires a sequence"));
  NativeText out;
  bool first = true;
  for (const VMValue& e : seq->data) {
    if (!first) out += sep.view();
    first = false;
    if (!append_bounded(out, vm, e, false)) return Err(text_too_large());
  }
  return Ok(vm.alloc_string(out));
}

}  // namespace tarvolk::vm
