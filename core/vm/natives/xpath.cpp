// The path-query native `xpath`: compiles a query text such as "/users/*[.age >= 18]/name" into
// a heap optic (Key, Index, Slice, Each, Vals, Keys, Deep, Compose, Filtered, FalsyKey, Compare,
// First). It reads no data and calls no function. Tested by tests/cpp/natives/xpath_test.cpp.
//
// The grammar has no nesting (a step carries at most one predicate, and predicates hold no
// steps), so the parser is a flat left-to-right pass with one character of lookahead; its only
// backtracking is the move back over a single "*". Every call builds fresh objects (key boxes,
// optics, literal strings) with Heap::alloc and no extra roots: collection is inhibited while a
// native runs, and whatever a failed parse allocated is left to the collector.
#include <unicode/uchar.h>

#include <charconv>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/utf8.h"
#include "core/vm/natives/args.h"
#include "core/vm/natives/natives.h"
#include "core/vm/natives/optic_model.h"

namespace tarvolk::vm {

using namespace natives;

namespace {

using K = OpticKind::Kind;
using Op = heap::CompareOp;
using ParseResult = Result<OpticKind, VMError>;

// peek() at the end of the text, and for a malformed UTF-8 sequence (which is no whitespace,
// no identifier character and none of the syntax characters).
constexpr int32_t kEnd = -1;
constexpr int32_t kBad = -2;

constexpr bool is_ascii_digit(int32_t c) { return c >= '0' && c <= '9'; }

bool is_white_space(int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_alphabetic(int32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  return u_hasBinaryProperty(c, UCHAR_ALPHABETIC);
}

bool is_numeric(int32_t c) {
  if (c < 0x80) return is_ascii_digit(c);
  return u_getIntPropertyValue(c, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Letters and digits of any script, "-", "_" and "?".
bool is_identifier_char(int32_t c) {
  if (c < 0) return false;
  return c == '-' || c == '_' || c == '?' || is_alphabetic(c) || is_numeric(c);
}

// A signed 64-bit decimal integer that fills all of `text`; nothing for "", "-" or overflow.
std::optional<int64_t> read_int64(std::string_view text) {
  int64_t v = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return v;
}

// The steps of a path, one per few characters of it and each far larger than those: native
// temporaries, charged once large, as is the copy of the text.
using Steps = memory::TemporaryVector<OpticKind>;

class VmXPathParser {
 public:
  VmXPathParser(VM& vm, std::string_view input) : vm_(vm), input_(input) {}

  // The whole text to one optic kind. Allocates.
  ParseResult parse() {
    skip_whitespace();
    if (peek() != '/') return Err(VMError::value_error("xpath must start with /"));
    advance();
    Steps steps;
    if (at_end()) return Ok(compose(std::move(steps)));
    for (;;) {
      skip_whitespace();
      const int32_t c = peek();
      if (c == kEnd || c == '/') {
        // No step here: a run of "/" or a trailing one.
      } else if (c == '*') {
        const size_t star = pos_;
        advance();
        if (peek() == '*') {
          advance();
          steps.push_back(OpticKind::simple(K::Deep));
        } else {
          pos_ = star;
          steps.push_back(TVK_TRY(parse_segment()));
        }
      } else {
        steps.push_back(TVK_TRY(parse_segment()));
      }
      skip_whitespace();
      if (peek() != '/') break;  // the end, or text that ends the path and is ignored
      advance();
      if (at_end()) break;
    }
    if (steps.size() == 1) return Ok(std::move(steps[0]));
    return Ok(compose(std::move(steps)));
  }

 private:
  // ---- Characters ----------------------------------------------------------------------------

  bool at_end() const { return pos_ >= input_.size(); }

  // The code point at pos_, kEnd at the end, kBad for a malformed sequence (an overlong form
  // of "/" is no "/").
  int32_t peek() const {
    if (at_end()) return kEnd;
    const auto b = static_cast<unsigned char>(input_[pos_]);
    if (b < 0x80) return b;
    const int32_t cp = utf8::decode(input_, pos_).code_point;
    return cp == utf8::kInvalid ? kBad : cp;
  }

  // Steps over one character; a malformed one is grouped by its lead byte, as the string
  // natives group it (utf8::lead_length).
  void advance() {
    if (at_end()) return;
    pos_ += utf8::lead_length(static_cast<unsigned char>(input_[pos_]), input_.size() - pos_);
  }

  void skip_whitespace() {
    while (is_white_space(peek())) advance();
  }

  // The longest run, possibly empty, of identifier characters.
  std::string_view parse_identifier() {
    const size_t start = pos_;
    while (is_identifier_char(peek())) advance();
    return input_.substr(start, pos_ - start);
  }

  // ---- Objects -------------------------------------------------------------------------------

  VMValue keyword(std::string_view name) { return VMValue::keyword(vm_.interner().intern(name)); }
  HeapKey keyword_box(std::string_view name) { return new_key_box(vm_, keyword(name)); }
  HeapKey store(OpticKind kind) { return vm_.heap().alloc(std::move(kind)); }

  // Compose of the steps, each stored as a heap optic, in order.
  OpticKind compose(Steps steps) {
    OpticKind c = OpticKind::simple(K::Compose);
    c.parts.reserve(steps.size());
    for (OpticKind& s : steps) c.parts.push_back(store(std::move(s)));
    return c;
  }

  // A step followed by a predicate when "[" comes directly after it.
  ParseResult with_predicate(OpticKind step) {
    if (peek() != '[') return Ok(std::move(step));
    OpticKind pred = TVK_TRY(parse_predicate());
    Steps both;
    both.push_back(std::move(step));
    both.push_back(std::move(pred));
    return Ok(compose(std::move(both)));
  }

  // ---- Grammar -------------------------------------------------------------------------------

  ParseResult parse_segment() {
    skip_whitespace();
    const int32_t c = peek();
    if (c == '*') {
      advance();
      return with_predicate(OpticKind::simple(K::Each));
    }
    if (c == '@') {
      advance();
      if (input_.substr(pos_).starts_with("keys")) {
        pos_ += 4;
        return Ok(OpticKind::simple(K::Keys));
      }
      return Ok(OpticKind::simple(K::Vals));
    }
    if (c == '#') {
      advance();
      const std::string_view name = parse_identifier();
      if (peek() != '=') return Err(VMError::value_error("expected '=' after #identifier in xpath"));
      advance();
      const VMValue literal = TVK_TRY(parse_literal());
      OpticKind cmp = OpticKind::with_key(K::Compare, keyword_box(name));
      cmp.op = Op::Eq;
      cmp.value = literal;
      Steps search;
      search.push_back(OpticKind::simple(K::Deep));
      search.push_back(std::move(cmp));
      return Ok(OpticKind::with_key(K::First, store(compose(std::move(search)))));
    }
    if (is_ascii_digit(c) || c == '-' || c == ':') return parse_index_or_slice();
    // Any other character: a key, possibly with the empty name when the character cannot
    // start an identifier (it then stays unread).
    const std::string_view name = parse_identifier();
    return with_predicate(OpticKind::with_key(K::Key, keyword_box(name)));
  }

  ParseResult parse_index_or_slice() {
    const std::optional<int64_t> from = parse_optional_number();
    OpticKind step;
    if (peek() == ':') {
      advance();
      step = OpticKind::simple(K::Slice);
      step.from = from;
      step.to = parse_optional_number();
    } else {
      if (!from) return Err(VMError::value_error("expected number in xpath"));
      step = OpticKind::simple(K::Index);
      step.index = *from;
    }
    return with_predicate(std::move(step));
  }

  // An optional "-" and the digits after it; the consumed characters stay consumed even when
  // they make no number.
  std::optional<int64_t> parse_optional_number() {
    const size_t start = pos_;
    if (peek() == '-') advance();
    while (is_ascii_digit(peek())) advance();
    return read_int64(input_.substr(start, pos_ - start));
  }

  // At "[": "[!:name]", "[:name]" or "[.name op literal]".
  ParseResult parse_predicate() {
    advance();
    skip_whitespace();
    std::optional<OpticKind> pred;
    const int32_t c = peek();
    if (c == '!') {
      advance();
      if (peek() != ':') return Err(VMError::value_error("expected : after ! in predicate"));
      advance();
      pred = OpticKind::with_key(K::FalsyKey, keyword_box(parse_identifier()));
    } else if (c == ':') {
      advance();
      pred = OpticKind::with_key(K::Filtered, keyword_box(parse_identifier()));
    } else if (c == '.') {
      advance();
      const std::string_view name = parse_identifier();
      skip_whitespace();
      const Op op = TVK_TRY(parse_compare_op());
      skip_whitespace();
      const VMValue literal = TVK_TRY(parse_literal());
      OpticKind cmp = OpticKind::with_key(K::Compare, keyword_box(name));
      cmp.op = op;
      cmp.value = literal;
      pred = std::move(cmp);
    }
    skip_whitespace();
    if (peek() != ']') return Err(VMError::value_error("expected ] after predicate"));
    advance();
    if (!pred) return Err(VMError::value_error("unsupported predicate syntax"));
    return Ok(std::move(*pred));
  }

  Result<Op, VMError> parse_compare_op() {
    switch (peek()) {
      case '=': advance(); return Ok(Op::Eq);
      case '!':
        advance();
        if (peek() != '=') return Err(VMError::value_error("expected = after !"));
        advance();
        return Ok(Op::Neq);
      case '<':
        advance();
        if (peek() != '=') return Ok(Op::Lt);
        advance();
        return Ok(Op::Lte);
      case '>':
        advance();
        if (peek() != '=') return Ok(Op::Gt);
        advance();
        return Ok(Op::Gte);
      default: return Err(VMError::value_error("expected comparison operator"));
    }
  }

  // A quoted string (no escapes; an unclosed one runs to the end), a number, or a bare word
  // (a string). No whitespace is skipped. Allocates strings.
  Result<VMValue, VMError> parse_literal() {
    const int32_t c = peek();
    if (c == '"') {
      advance();
      const size_t start = pos_;
      while (!at_end() && peek() != '"') advance();
      const std::string_view text = input_.substr(start, pos_ - start);
      advance();  // the closing quote, when there is one
      return Ok(new_string(text));
    }
    if (c == '-' || is_ascii_digit(c)) return parse_number();
    if (c == '_' || is_alphabetic(c)) return Ok(new_string(parse_identifier()));
    return Err(VMError::value_error("expected literal value"));
  }

  // "-"? digits ("." digits)?: an Int without the point, else the nearest Float.
  Result<VMValue, VMError> parse_number() {
    const size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) advance();
    const size_t int_start = pos_;
    while (is_ascii_digit(peek())) advance();
    const std::string_view int_digits = input_.substr(int_start, pos_ - int_start);
    if (peek() != '.') {
      const std::optional<int64_t> v = read_int64(input_.substr(start, pos_ - start));
      if (!v) return Err(VMError::value_error("invalid integer"));
      return Ok(VMValue::integer(*v));
    }
    advance();
    const size_t frac_start = pos_;
    while (is_ascii_digit(peek())) advance();
    const std::string_view frac_digits = input_.substr(frac_start, pos_ - frac_start);
    if (int_digits.empty() && frac_digits.empty()) return Err(VMError::value_error("invalid float"));
    // A digit on each side of the point, so that the text is a plain decimal number.
    std::string text;
    text.reserve(int_digits.size() + frac_digits.size() + 4);
    if (negative) text += '-';
    text += int_digits.empty() ? std::string_view("0") : int_digits;
    text += '.';
    text += frac_digits.empty() ? std::string_view("0") : frac_digits;
    double d = 0.0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    (void)ptr;
    if (ec == std::errc::result_out_of_range) {
      // Without an exponent only a value too large for a double (nearest: infinity) or too
      // small for one (nearest: zero) can be out of range.
      const bool large = int_digits.find_first_not_of('0') != std::string_view::npos;
      d = large ? std::numeric_limits<double>::infinity() : 0.0;
      if (negative) d = -d;
    }
    return Ok(VMValue::floating(d));
  }

  VMValue new_string(std::string_view text) {
    return VMValue::heap_ref(vm_.heap().alloc(SharedString(text)));
  }

  VM& vm_;
  std::string_view input_;
  size_t pos_ = 0;
};

}  // namespace

// (xpath text): a new heap optic compiled from the path query. Allocates.
NativeResult native_xpath(VM& vm, std::span<const VMValue> args) {
  TVK_TRY(exactly(args, 1));
  const SharedString* s = as_string(vm, args[0]);
  if (s == nullptr) return Err(VMError::type_error("xpath requires a string"));
  // A copy: the parser allocates, and a heap insertion may move the string's object.
  const memory::TemporaryString text(s->view());
  VmXPathParser parser(vm, text);
  OpticKind optic = TVK_TRY(parser.parse());
  return Ok(new_optic(vm, std::move(optic)));
}

}  // namespace tarvolk::vm
