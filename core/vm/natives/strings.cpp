// String natives: subs, string-length, split, trim, triml, trimr, upper-case, lower-case,
// starts-with?, ends-with?, symbol, keyword, name, namespace, parse-int, parse-double, and
// read-string with the conversion of read forms into machine values.
// Tested by tests/cpp/natives/strings_test.cpp.
//
// Positions and lengths count Unicode scalar values, stepping through UTF-8 by lead byte as
// args.h's for_each_char does (utf8::lead_length: a stray byte counts as one character, as
// everywhere else in the natives); the string's own count and character index
// (SharedString::char_count, char_offset) answer them without walking from the start.
// Comparisons and plain-text searches work on the bytes.
// Unicode properties and case mapping come from ICU.
#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/reader.h"
#include "core/support/utf8.h"
#include "core/vm/natives/args.h"
#include "core/vm/printer.h"
#include "core/vm/source_scalar.h"

namespace tarvolk::vm {

using namespace natives;

namespace {

// =============================================================================================
// UTF-8 helpers
// =============================================================================================

bool is_ascii(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if (w & 0x8080808080808080ull) return false;
  }
  for (; i < s.size(); ++i)
    if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
  return true;
}

// The code point of the character at byte i (its lead-byte length in `len`), or
// utf8::kInvalid for a malformed one (which is no White_Space).
int32_t decode_at(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  len = utf8::lead_length(b, s.size() - i);
  if (b < 0x80) return b;
  return utf8::decode(s, i).code_point;
}

bool is_white_space(int32_t cp) {
  return cp >= 0 && u_isUWhiteSpace(cp);
}

// Byte offset where the leading White_Space characters end.
size_t trim_start(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t len = 0;
    if (!is_white_space(decode_at(s, i, len))) break;
    i += len;
  }
  return i;
}

// Byte offset where the trailing White_Space characters begin. Walks forward (characters are
// delimited by their lead bytes), remembering where the last non-space character ended.
size_t trim_end(std::string_view s, size_t from) {
  size_t end = from;
  size_t i = from;
  while (i < s.size()) {
    size_t len = 0;
    const bool space = is_white_space(decode_at(s, i, len));
    i += len;
    if (!space) end = i;
  }
  return end;
}

VMValue new_string(VM& vm, std::string_view text) {
  return vm.alloc_string(text);
}

// A new vector of new strings.
VMValue string_vector(VM& vm, const memory::TemporaryVector<std::string_view>& pieces,
                      SeqKind kind) {
  VMVector::Builder out;
  for (std::string_view p : pieces) out.push_back(new_string(vm, p));
  return new_seq(vm, std::move(out).build(), kind);
}

// The interned text of a symbol or keyword; nullopt for other values.
std::optional<std::string_view> name_text(const VM& vm, VMValue v) {
  if (!v.is_symbol() && !v.is_keyword()) return std::nullopt;
  return vm.interner().resolve(v.intern_key());
}

Result<InternKey, VMError> intern(VM& vm, std::string_view text) {
  std::optional<InternKey> k = vm.interner().try_intern(text);
  if (!k) return Err(VMError::value_error("too many distinct names"));
  return Ok(*k);
}

// =============================================================================================
// Case mapping (ICU, root locale: the Unicode default full mappings, Final_Sigma included)
// =============================================================================================

NativeResult map_case(VM& vm, Args args, bool upper) {
  TVK_TRY(at_least(args, 1));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  const std::string_view text = s.view();
  if (is_ascii(text)) {
    NativeText out(text);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return Ok(new_string(vm, out));
  }
  if (text.size() > static_cast<size_t>(INT32_MAX)) {
    return Err(VMError::value_error("string too long for case mapping"));
  }
  NativeText out;
  out.reserve(text.size());
  icu::StringByteSink<NativeText> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  const icu::StringPiece src(text.data(), static_cast<int32_t>(text.size()));
  if (upper) {
    icu::CaseMap::utf8ToUpper("", 0, src, sink, nullptr, err);
  } else {
    icu::CaseMap::utf8ToLower("", 0, src, sink, nullptr, err);
  }
  if (U_FAILURE(err)) return Err(VMError::value_error("case mapping failed"));
  return Ok(new_string(vm, out));
}

// =============================================================================================
// Number parsing
// =============================================================================================

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// An optional sign and one or more digits of the radix, within signed 64 bits.
std::optional<int64_t> parse_int_text(std::string_view s, uint32_t radix) {
  if (radix < 2 || radix > 36) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t mag = 0;
  for (; i < s.size(); ++i) {
    const int d = digit_value(s[i]);
    if (d >= static_cast<int>(radix)) return std::nullopt;
    if (mag > (limit - static_cast<uint64_t>(d)) / radix) return std::nullopt;
    mag = mag * radix + static_cast<uint64_t>(d);
  }
  if (negative) return static_cast<int64_t>(0 - mag);  // wraps to INT64_MIN for 2^63
  return static_cast<int64_t>(mag);
}

bool equals_ignoring_case(std::string_view a, std::string_view lower) {
  if (a.size() != lower.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// [+-] then inf, infinity or nan in any case, or digits with at most one point and at least
// one digit, then optionally e or E, a sign and digits. Nothing else.
std::optional<double> parse_double_text(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  if (equals_ignoring_case(s, "inf") || equals_ignoring_case(s, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  if (equals_ignoring_case(s, "nan"))
    return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  size_t i = 0;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  const size_t int_end = i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return std::nullopt;
  const size_t mantissa_end = i;
  int64_t exponent = 0;  // saturated: only its sign and rough size matter below
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    const size_t exp_start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (exponent < 1000000000) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == exp_start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;

  double value = 0;
  const auto res =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (res.ec == std::errc::result_out_of_range) {
    // Beyond the finite range or below the smallest subnormal: the decimal order of magnitude
    // of the first non-zero digit decides between infinity and zero.
    int64_t order = 0;
    bool found = false;
    for (size_t k = 0; k < int_end && !found; ++k) {
      if (s[k] != '0') {
        order = static_cast<int64_t>(int_end - k) - 1;
        found = true;
      }
    }
    for (size_t k = int_end + 1, j = 0; k < mantissa_end && !found; ++k, ++j) {
      if (s[k] != '0') {
        order = -static_cast<int64_t>(j) - 1;
        found = true;
      }
    }
    value = found && order + exponent >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (res.ec != std::errc() || res.ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return sign * value;
}

// =============================================================================================
// read-string: source values into machine values
// =============================================================================================

// One open collection of the conversion: its source items (a map's as key, value, key, ...)
// and the machine values converted so far (native temporaries, charged once large: as large as
// the text's collections).
struct ConvertFrame {
  ValueKind kind = ValueKind::List;
  memory::TemporaryVector<const Value*> items;
  size_t next = 0;
  ValueList done;
};

// Converts a scalar, or opens a frame for a collection (the result is then nullopt).
Result<std::optional<VMValue>, VMError> convert_or_open(VM& vm, const Value& value,
                                                        std::vector<ConvertFrame>& stack) {
  const Value& v = value.strip_meta();
  if (std::optional<VMValue> s = scalar_to_vm(v)) return Ok(s);
  switch (v.kind()) {
    case ValueKind::String:
      return Ok(std::optional<VMValue>(vm.alloc_string(v.as_string())));
    case ValueKind::Symbol: {
      const InternKey k = TVK_TRY(intern(vm, v.as_symbol().name()));
      return Ok(std::optional<VMValue>(VMValue::symbol(k)));
    }
    case ValueKind::Keyword: {
      const InternKey k = TVK_TRY(intern(vm, v.as_keyword().name()));
      return Ok(std::optional<VMValue>(VMValue::keyword(k)));
    }
    case ValueKind::List:
    case ValueKind::Vector:
    case ValueKind::Map:
    case ValueKind::Set: {
      ConvertFrame f;
      f.kind = v.kind();
      if (v.kind() == ValueKind::List) {
        const List& l = v.as_list();
        f.items.reserve(l.len());
        for (const Value& e : l) f.items.push_back(&e);
      } else if (v.kind() == ValueKind::Vector) {
        const ValueVector& vec = v.as_vector();
        f.items.reserve(vec.size());
        for (const Value& e : vec) f.items.push_back(&e);
      } else if (v.kind() == ValueKind::Map) {
        const ValueMap& m = v.as_map();
        f.items.reserve(m.size() * 2);
        for (const auto& [k, val] : m) {
          f.items.push_back(&k);
          f.items.push_back(&val);
        }
      } else {
        const ValueSet& s = v.as_set();
        f.items.reserve(s.size());
        for (const Value& e : s) f.items.push_back(&e);
      }
      f.done.reserve(f.items.size());
      stack.push_back(std::move(f));
      return Ok(std::optional<VMValue>());
    }
    default:
      return Err(VMError::type_error("unsupported value type for read-string"));
  }
}

// The new heap object of a finished frame. Map keys go in through map_insert and set members
// through canonicalize_key, so both are the canonical objects of their content.
VMValue finish_frame(VM& vm, ConvertFrame& f) {
  switch (f.kind) {
    case ValueKind::Map: {
      VMMap m;
      for (size_t i = 0; i + 1 < f.done.size(); i += 2) {
        m = vm.map_insert(std::move(m), f.done[i], f.done[i + 1]);
      }
      return VMValue::heap_ref(vm.heap().alloc(std::move(m)));
    }
    case ValueKind::Set: {
      VMSet s;
      for (const VMValue& e : f.done) s = std::move(s).insert(vm.canonicalize_key(e));
      return VMValue::heap_ref(vm.heap().alloc(std::move(s)));
    }
    default: {
      VMVector::Builder b;
      for (const VMValue& e : f.done) b.push_back(e);
      return new_seq(vm, std::move(b).build(),
                     f.kind == ValueKind::List ? SeqKind::List : SeqKind::Vector);
    }
  }
}

}  // namespace

// Converts one read form (Meta wrappers dropped at every level, namespaces of symbols and
// keywords dropped) into a machine value. Walks with an explicit stack, so the depth of the
// form costs heap memory, not C++ stack. Allocates; call with collection inhibited (the
// objects made so far are held unrooted).
Result<VMValue, VMError> value_to_vmvalue(VM& vm, const Value& value) {
  std::vector<ConvertFrame> stack;
  std::optional<VMValue> first = TVK_TRY(convert_or_open(vm, value, stack));
  if (first) return Ok(*first);
  for (;;) {
    ConvertFrame& f = stack.back();
    if (f.next < f.items.size()) {
      const Value* child = f.items[f.next++];
      std::optional<VMValue> r = TVK_TRY(convert_or_open(vm, *child, stack));  // may push
      if (r) stack.back().done.push_back(*r);
      continue;
    }
    const VMValue built = finish_frame(vm, f);
    stack.pop_back();
    if (stack.empty()) return Ok(built);
    stack.back().done.push_back(built);
  }
}

// =============================================================================================
// Natives
// =============================================================================================

// (subs s start [end]): characters [start, end), both clamped to the length.
NativeResult native_subs(VM& vm, Args args) {
  TVK_TRY(at_least(args, 2));
  const SharedString* sp = as_string(vm, args[0]);
  if (sp == nullptr) return Err(VMError::type_error("subs requires a string"));
  const SharedString s = *sp;
  const int64_t start = TVK_TRY(expect_int(args[1], "start must be integer"));
  if (start < 0) return Err(VMError::type_error("start must be non-negative"));
  std::optional<int64_t> end;
  if (args.size() >= 3) {
    end = TVK_TRY(expect_int(args[2], "end must be integer"));
    if (*end < 0) return Err(VMError::type_error("end must be non-negative"));
  }
  const std::string_view text = s.view();
  const auto ustart = static_cast<uint64_t>(start);
  const uint64_t uend = end ? static_cast<uint64_t>(*end) : UINT64_MAX;
  if (ustart >= uend) return Ok(new_string(vm, std::string_view()));
  const size_t from = s.char_offset(ustart);
  const size_t to = s.char_offset(uend);
  if (from >= to) return Ok(new_string(vm, std::string_view()));
  return Ok(new_string(vm, text.substr(from, to - from)));
}

// (string-length s): the number of characters.
NativeResult native_string_length(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  const SharedString* s = as_string(vm, args[0]);
  if (s == nullptr) return Err(VMError::type_error("string-length requires a string"));
  return Ok(VMValue::integer(static_cast<int64_t>(s->char_count())));
}

// (split s sep): the pieces between non-overlapping occurrences of the plain text sep, empty
// pieces included; an empty sep splits before and after every character.
NativeResult native_split(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  const SharedString sep = TVK_TRY(get_string(vm, args[1]));
  const std::string_view text = s.view();
  const std::string_view by = sep.view();
  memory::TemporaryVector<std::string_view> pieces;
  if (by.empty()) {
    pieces.push_back(text.substr(0, 0));
    for_each_char(text, [&](std::string_view ch) { pieces.push_back(ch); });
    pieces.push_back(text.substr(text.size()));
  } else {
    size_t from = 0;
    for (;;) {
      const size_t at = text.find(by, from);
      if (at == std::string_view::npos) break;
      pieces.push_back(text.substr(from, at - from));
      from = at + by.size();
    }
    pieces.push_back(text.substr(from));
  }
  return Ok(string_vector(vm, pieces, SeqKind::Vector));
}

NativeResult native_upper_case(VM& vm, Args args) {
  return map_case(vm, args, true);
}
NativeResult native_lower_case(VM& vm, Args args) {
  return map_case(vm, args, false);
}

// (trim s), (triml s), (trimr s): White_Space characters removed from both ends, the start or
// the end; always a new string.
NativeResult native_trim(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  const size_t from = trim_start(s.view());
  const size_t to = trim_end(s.view(), from);
  return Ok(new_string(vm, s.view().substr(from, to - from)));
}

NativeResult native_triml(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  return Ok(new_string(vm, s.view().substr(trim_start(s.view()))));
}

NativeResult native_trimr(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  return Ok(new_string(vm, s.view().substr(0, trim_end(s.view(), 0))));
}

// (starts-with? s prefix), (ends-with? s suffix): byte comparisons.
NativeResult native_starts_with(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  const SharedString p = TVK_TRY(get_string(vm, args[1]));
  return Ok(VMValue::boolean(s.view().starts_with(p.view())));
}

NativeResult native_ends_with(VM& vm, Args args) {
  TVK_TRY(exactly(args, 2));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  const SharedString p = TVK_TRY(get_string(vm, args[1]));
  return Ok(VMValue::boolean(s.view().ends_with(p.view())));
}

// (symbol s), (keyword s): the whole text interned as it is.
NativeResult native_symbol_constructor(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  return Ok(VMValue::symbol(TVK_TRY(intern(vm, s.view()))));
}

NativeResult native_keyword_constructor(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  return Ok(VMValue::keyword(TVK_TRY(intern(vm, s.view()))));
}

// (name x): the text after the last "/" of a symbol or keyword ("/" itself stays "/"); a
// string is returned as it is.
NativeResult native_name(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  if (std::optional<std::string_view> text = name_text(vm, args[0])) {
    if (*text == "/") return Ok(new_string(vm, *text));
    const size_t slash = text->rfind('/');
    return Ok(new_string(vm, slash == std::string_view::npos ? *text : text->substr(slash + 1)));
  }
  if (as_string(vm, args[0]) != nullptr) return Ok(args[0]);
  return Err(VMError::type_error("name requires a symbol, keyword, or string"));
}

// (namespace x): the text before the last "/", or nil when there is none before it.
NativeResult native_namespace(VM& vm, Args args) {
  TVK_TRY(at_least(args, 1));
  std::optional<std::string_view> text = name_text(vm, args[0]);
  if (!text) return Err(VMError::type_error("namespace requires a symbol or keyword"));
  const size_t slash = text->rfind('/');
  if (*text == "/" || slash == std::string_view::npos || slash == 0) return Ok(VMValue::nil());
  return Ok(new_string(vm, text->substr(0, slash)));
}

// (parse-int s [radix]): an Int, or nil for text that is not an integer of the radix. A radix
// outside 2..36 (judged on its whole value) accepts no text (nil).
NativeResult native_parse_int(VM& vm, Args args) {
  if (args.size() != 1 && args.size() != 2) return Err(VMError::arity_mismatch(1, args.size()));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  uint32_t radix = 10;
  if (args.size() == 2) {
    const int64_t r = TVK_TRY(expect_int(args[1], "radix must be integer"));
    if (r < 2 || r > 36) return Ok(VMValue::nil());
    radix = static_cast<uint32_t>(r);
  }
  std::optional<int64_t> n = parse_int_text(s.view(), radix);
  return Ok(n ? VMValue::integer(*n) : VMValue::nil());
}

// (parse-double s): a Float, or nil for text that is not a decimal number, inf or nan.
NativeResult native_parse_double(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  std::optional<double> d = parse_double_text(s.view());
  return Ok(d ? VMValue::floating(*d) : VMValue::nil());
}

// (read-string s): the first form of s as a machine value, nil when there is none; a reader
// error anywhere in s fails with its display text.
NativeResult native_read_string(VM& vm, Args args) {
  TVK_TRY(exactly(args, 1));
  const SharedString s = TVK_TRY(get_string(vm, args[0]));
  Reader reader(s.view());
  Reader::FewForms forms;  // on the memory account, as the reader's nodes are
  if (Result<void, Error> read = reader.read_all(forms); read.is_err()) {
    return Err(VMError::value_error(read.error().display()));
  }
  if (forms.empty()) return Ok(VMValue::nil());
  return value_to_vmvalue(vm, forms.front());
}

}  // namespace tarvolk::vm
