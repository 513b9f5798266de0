// The reader: whitespace, tokens, strings, the bracketed constructs, quote and dispatch forms,
// anonymous functions and spans. Atom rules are in reader_atoms.cpp.
// Tested by tests/cpp/reader/reader_test.cpp.
#include "core/reader.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/escapes.h"
#include "core/list.h"
#include "core/support/utf8.h"

namespace tarvolk {

namespace {

// ----------------------------------------------------------------------------------------
// Character classes

constexpr uint8_t kSpace = 1;      // ASCII White_Space or ',' (skipped between forms)
// A byte with this bit ends a token in scan_token.
constexpr uint8_t kDelim = 2;      // ends a token
constexpr uint8_t kMaybeSpace = 4; // lead byte of a multi-byte White_Space character

// Byte-to-class table built at compile time. ASCII whitespace and ',' are both space and
// delimiter: they are skipped between forms and also end a token. The listed punctuation only ends
// tokens. The four lead bytes are only candidates, confirmed by unicode_space_len. Every other
// byte is class 0, so '#', '\'', '@' and ':' continue a token once it has started.
constexpr auto kClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c : {'\t', '\n', '\v', '\f', '\r', ' '}) t[static_cast<uint8_t>(c)] = kSpace | kDelim;
  t[','] = kSpace | kDelim;
  for (int c : {'"', '(', ')', ';', '[', ']', '`', '{', '}', '~'})
    t[static_cast<uint8_t>(c)] = kDelim;
  for (int c : {0xC2, 0xE1, 0xE2, 0xE3}) t[static_cast<uint8_t>(c)] = kMaybeSpace;
  return t;
}();

// Byte length of the White_Space character at p (non-ASCII ones only), or 0. The few such
// characters are matched on their encoded bytes, with no decoding: only their well-formed
// forms match.
size_t unicode_space_len(const unsigned char* p, const unsigned char* end) {
  size_t n = static_cast<size_t>(end - p);
  if (n >= 2 && p[0] == 0xC2 && (p[1] == 0x85 || p[1] == 0xA0)) return 2;  // U+0085, U+00A0
  // Every remaining match is three bytes long, so a shorter tail cannot match.
  if (n < 3) return 0;
  if (p[0] == 0xE1) return (p[1] == 0x9A && p[2] == 0x80) ? 3 : 0;  // U+1680
  if (p[0] == 0xE3) return (p[1] == 0x80 && p[2] == 0x80) ? 3 : 0;  // U+3000
  // Of the lead bytes that kClass marks, only 0xE2 is left; its second byte selects between the
  // U+2000 block and U+205F.
  if (p[0] != 0xE2) return 0;
  if (p[1] == 0x80) {
    unsigned c = p[2];
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
  }
  return (p[1] == 0x81 && p[2] == 0x9F) ? 3 : 0;  // U+205F
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The operators of the quote family, by Frame::quote_op.
constexpr std::string_view kQuoteOps[] = {"quote", "syntax-quote", "unquote", "unquote-splicing",
                                          "deref"};
// Indexes into kQuoteOps, stored in Frame::quote_op; the order must match the array, so kDeref (4)
// selects "deref".
enum : uint8_t { kQuote, kSyntaxQuote, kUnquote, kUnquoteSplicing, kDeref };

}  // namespace

// =========================================================================================
// Construction, positions, errors

Reader::Reader(std::string_view text) : src_(text.data()), len_(text.size()) {}

// The id goes into the span of every error built by fail().
Reader Reader::with_source_id(std::string_view text, InternKey source_id) {
  Reader r(text);
  r.source_id_ = source_id;
  return r;
}

Result<std::vector<Value>, Error> read_str_with_source(std::string_view text,
                                                       InternKey source_id) {
  return Reader::with_source_id(text, source_id).read_all();
}

// Counts forward from the last located offset (the anchor) instead of from the start of the text,
// so calls with non-decreasing offsets cost linear time in total. For "ab\n  x" located from
// offset 0, x is one line further on, at column 2, because the newline resets the column to 0 and
// the two spaces add one each.
void Reader::locate(size_t offset, uint32_t& line, uint32_t& col) {
  // Offsets may never go back behind the anchor: the walk only moves forward.
  TVK_ASSERT(offset >= anchor_);
  const auto* p = reinterpret_cast<const unsigned char*>(src_) + anchor_;
  const auto* e = reinterpret_cast<const unsigned char*>(src_) + offset;
  uint64_t l = anchor_line_, c = anchor_col_;
  // Columns count characters: every byte that is not a UTF-8 continuation byte. A rule of its
  // own, one test per byte with no decoding: it agrees with utf8::strict_length on every
  // well-formed text, and on a malformed one a stray continuation byte adds no column.
  for (; p < e; ++p) {
    unsigned char b = *p;
    if (b == '\n') {
      ++l;
      c = 0;
    } else {
      c += !utf8::is_continuation(b);
    }
  }
  // Moving the anchor is what makes the next call cheap; it also means a later call must not ask
  // for an earlier offset.
  anchor_ = offset;
  anchor_line_ = l;
  anchor_col_ = c;
  // The walk counts in 64 bits, so a huge text clamps at UINT32_MAX instead of restarting at a
  // small number.
  line = l > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(l);  // saturate, never wrap
  col = c > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(c);
}

// line() and col() each locate pos_, which also moves the anchor to pos_.
uint32_t Reader::line() {
  uint32_t l, c;
  locate(pos_, l, c);
  return l;
}
uint32_t Reader::col() {
  uint32_t l, c;
  locate(pos_, l, c);
  return c;
}

// Stores the error with the byte range [start, end) and the source id; the span's two other fields
// are left 0. It returns false so that callers can write return fail(...).
bool Reader::fail(std::string message, size_t start, size_t end) {
  error_ = Error::reader(std::move(message), span::Span{start, end, 0, 0, source_id_});
  return false;
}

// =========================================================================================
// Whitespace and tokens

void Reader::skip_whitespace_and_comments() {
  const auto* s = reinterpret_cast<const unsigned char*>(src_);
  const size_t n = len_;
  // Works on a local copy of the position and writes it back once at the end.
  size_t p = pos_;
  // Most forms follow a single space or nothing at all: the common exits come first.
  while (p < n) {
    unsigned char c = s[p];
    uint8_t cls = kClass[c];
    if (cls & kSpace) {
      ++p;
    } else if (c == ';') {
      // A comment runs to the newline, and the newline is consumed too; with no newline left it
      // runs to the end of the text.
      const void* nl = std::memchr(s + p, '\n', n - p);
      p = nl ? static_cast<size_t>(static_cast<const unsigned char*>(nl) - s) + 1 : n;
    } else if (cls & kMaybeSpace) {
      size_t k = unicode_space_len(s + p, s + n);
      // A marked lead byte that does not start real whitespace stops the skipping; the token
      // scanner then reads it as part of a token.
      if (k == 0) break;
      p += k;
    } else {
      break;
    }
  }
  pos_ = p;
}

// The end of the token that starts at p. Class-0 bytes continue it, delimiters end it, and a
// marked lead byte ends it only when it starts whitespace. The result is p itself when the byte at
// p is a delimiter, which callers treat as an empty token.
size_t Reader::scan_token(size_t p) const {
  const auto* s = reinterpret_cast<const unsigned char*>(src_);
  while (p < len_) {
    uint8_t cls = kClass[s[p]];
    if (cls == 0) {
      ++p;
    } else if (cls & kDelim) {
      break;
    } else if (unicode_space_len(s + p, s + len_) != 0) {
      break;
    } else {
      ++p;
    }
  }
  return p;
}

// =========================================================================================
// The form loop: an explicit stack of open constructs

template <class Forms>
bool Reader::read_all_into(Forms& forms) {
  // The loop stops once only whitespace and comments remain, so an empty or blank text gives zero
  // forms and success. On a failure the forms already read are cleared, so the caller gets only
  // the error.
  forms.clear();
  for (;;) {
    skip_whitespace_and_comments();
    if (pos_ >= len_) return true;
    // The form is read straight into a new slot at the back.
    if (!read_one(forms.emplace_back())) {
      forms.clear();
      return false;
    }
  }
}

Result<std::vector<Value>, Error> Reader::read_all() {
  std::vector<Value> forms;
  // error_ was set by fail() on the failing path, so it holds a value here.
  if (!read_all_into(forms)) return Err(std::move(*error_));
  return Ok(std::move(forms));
}

// Same as the overload above, but reads into the caller's container.
Result<void, Error> Reader::read_all(FewForms& forms) {
  if (!read_all_into(forms)) return Err(std::move(*error_));
  return Ok();
}

// Reads one form at pos_, skipping whitespace before it. Blank remaining text fails with
// "Unexpected EOF".
Result<Value, Error> Reader::read_form() {
  Value v;
  if (!read_one(v)) return Err(std::move(*error_));
  return Ok(std::move(v));
}

// Reads one form without recursion. An opening bracket or prefix pushes a Frame and the loop goes
// on. A finished leaf or closed construct is then handed upward. Frames below base were opened
// before this call and are never closed or unwound here.
bool Reader::read_one(Value& out) {
  // The node memory used below when lists and symbols are built.
  mem_ = &detail::thread_node_memory();
  const size_t base = frames_.size();
  bool ok = [&] {
    for (;;) {
      Value v;
      skip_whitespace_and_comments();
      if (frames_.size() > base) {
        Frame& f = frames_.back();
        // End of text with a construct still open: the error names the innermost one.
        if (pos_ >= len_) return fail_at_end(f);
        char c = src_[pos_];
        // Quote and Discard frames never match a closer. In "(')", the ')' is therefore read as
        // the quoted form, and scan_token returns an empty token, which fails with "Unexpected
        // token".
        bool closes = (f.kind == FrameKind::List && c == ')') ||
                      (f.kind == FrameKind::Vector && c == ']') ||
                      ((f.kind == FrameKind::Map || f.kind == FrameKind::Set) && c == '}') ||
                      (f.kind == FrameKind::AnonFn && c == ')');
        if (closes) {
          ++pos_;
          if (!close_frame(v)) return false;
        } else {
          Step s = read_leaf_or_open(v);
          if (s == Step::Error) return false;
          if (s == Step::Opened) continue;
        }
      } else {
        // At top level with nothing left; read_all checks this before calling, so only read_form
        // reaches it.
        if (pos_ >= len_) return fail("Unexpected EOF", len_, len_);
        Step s = read_leaf_or_open(v);
        if (s == Step::Error) return false;
        if (s == Step::Opened) continue;
      }

      // Deliver the finished form to the innermost open construct.
      for (;;) {
        // Back at base means the form is complete at this call's level.
        if (frames_.size() == base) {
          out = std::move(v);
          return true;
        }
        Frame& f = frames_.back();
        // 'x becomes (quote x), spanned from the prefix character. Popping and continuing lets
        // stacked prefixes wrap in turn: '@x gives (deref x) first, then (quote (deref x)).
        if (f.kind == FrameKind::Quote) {
          Value op = Value::symbol(kQuoteOps[f.quote_op]);
          Value l = Value::list_from_iter({std::move(op), std::move(v)});
          v = wrap(std::move(l), f.start, f.line, f.col);
          frames_.pop_back();
          continue;
        }
        // For "#_a b", the first form a is delivered here and dropped when v goes out of scope,
        // along with the sink state pushed for it. The next form b is then wrapped with the
        // position of the #_ and handed on, so the whole text reads as b.
        if (f.kind == FrameKind::Discard) {
          if (!f.stage_kept) {  // the dropped form is done; read the one that is kept
            f.stage_kept = true;
            if (f.pushed_sink) anon_.pop_back();
            break;
          }
          v = wrap(std::move(v), f.start, f.line, f.col);
          frames_.pop_back();
          continue;
        }
        // Container frames collect into the shared items_ stack; each frame's elements are
        // items_[items_base..]. The break goes on to read the next element.
        items_.push_back(std::move(v));
        break;
      }
    }
  }();
  // Unwinds the frames this call opened. It pops the anon_ states they pushed and cuts items_ back
  // to each frame's items_base. A Discard frame whose dropped form is already done has popped its
  // sink, hence the stage_kept test.
  if (!ok) {  // drop what the failed read left open
    while (frames_.size() > base) {
      const Frame& f = frames_.back();
      if (f.kind == FrameKind::AnonFn) anon_.pop_back();
      if (f.kind == FrameKind::Discard && f.pushed_sink && !f.stage_kept) anon_.pop_back();
      if (f.kind <= FrameKind::AnonFn) items_.resize(f.items_base);
      frames_.pop_back();
    }
  }
  return ok;
}

// The Set and AnonFn spans start one byte in, after the '#'. A prefix such as ' or #_ at the end
// of the text gives the plain "Unexpected EOF" at the end.
bool Reader::fail_at_end(const Frame& f) {
  switch (f.kind) {
    case FrameKind::List:
      return fail("Unclosed list", f.start, len_);
    case FrameKind::Vector:
      return fail("Unclosed vector", f.start, len_);
    case FrameKind::Map:
      return fail("Unclosed map", f.start, len_);
    case FrameKind::Set:
      return fail("Unclosed set", f.start + 1, len_);
    case FrameKind::AnonFn:
      return fail("Unclosed anonymous fn", f.start + 1, len_);
    case FrameKind::Quote:
    case FrameKind::Discard:
      break;
  }
  return fail("Unexpected EOF", len_, len_);
}

// The depth limit counts every frame kind, quote prefixes included, so deep nesting fails with an
// error instead of growing without bound. The position is located at the opening character, and
// items_base marks where the new frame's elements start.
bool Reader::open_frame(FrameKind kind, size_t start, uint8_t quote_op) {
  if (frames_.size() >= kMaxNestingDepth) return fail("Nesting too deep", start, start + 1);
  Frame f;
  f.kind = kind;
  f.quote_op = quote_op;
  f.start = start;
  locate(start, f.line, f.col);
  f.items_base = items_.size();
  if (kind == FrameKind::AnonFn) anon_.push_back({});
  // With no enclosing #( no sink is pushed; make_symbol then ignores % anyway, because anon_ is
  // empty.
  if (kind == FrameKind::Discard && !anon_.empty()) {
    // A dropped form is no part of the enclosing function body: its % count for nothing.
    anon_.push_back({0, false, false, true});
    f.pushed_sink = true;
  }
  frames_.push_back(f);
  return true;
}

bool Reader::close_frame(Value& v) {
  // A copy, because the frame is popped before v is wrapped with its position.
  Frame f = frames_.back();
  const size_t base = f.items_base;
  auto first = std::make_move_iterator(items_.begin() + static_cast<ptrdiff_t>(base));
  auto last = std::make_move_iterator(items_.end());
  Value result;
  switch (f.kind) {
    case FrameKind::List:
      result = Value::list(List(ValueVector::from_range(first, last)), *mem_);
      break;
    case FrameKind::Vector:
      result = Value::vector(ValueVector::from_range(first, last));
      break;
    case FrameKind::Map: {
      // An odd count fails, spanning from the '{' to just past the closing '}'.
      if ((items_.size() - base) % 2 != 0)
        return fail("Map literal requires even number of forms", f.start, pos_);
      ValueMap m;
      for (size_t i = base; i < items_.size(); i += 2) {
        size_t before = m.size();
        // The key is copied before it is moved into the map so that it can be looked up
        // afterwards.
        Value key = items_[i];
        m = std::move(m).insert(std::move(items_[i]), std::move(items_[i + 1]));
        // The size did not grow, so the key was already present. The entry is erased and inserted
        // again with the later key object and the value found under the key after the insert.
        if (m.size() == before) {  // a repeated key: the later entry replaces the earlier
          Value val = *m.find(key);
          m = std::move(m).erase(key);
          m = std::move(m).insert(std::move(key), std::move(val));
        }
      }
      result = Value::map(std::move(m));
      break;
    }
    case FrameKind::Set: {
      ValueSet s;
      for (size_t i = base; i < items_.size(); ++i) {
        // Erasing first means the later, equal element object is the one kept.
        if (s.contains(items_[i])) s = std::move(s).erase(items_[i]);  // the later one stays
        s = std::move(s).insert(std::move(items_[i]));
      }
      result = Value::set(std::move(s));
      break;
    }
    case FrameKind::AnonFn: {
      List body(ValueVector::from_range(first, last));
      // The state is popped before desugaring, so desugar_anon_fn sees the enclosing function's
      // state as anon_.back().
      AnonFnState st = anon_.back();
      anon_.pop_back();
      result = desugar_anon_fn(std::move(body), st);
      break;
    }
    case FrameKind::Quote:
    case FrameKind::Discard:
      TVK_UNREACHABLE();
  }
  // Drops the moved-from element slots; the result is wrapped with the opening position.
  items_.resize(base);
  frames_.pop_back();
  v = wrap(std::move(result), f.start, f.line, f.col);
  return true;
}

// =========================================================================================
// Forms that start at pos_

Reader::Step Reader::read_leaf_or_open(Value& v) {
  const size_t start = pos_;
  const char c = src_[pos_];
  switch (c) {
    case '"': {
      uint32_t line, col;
      locate(start, line, col);
      Value s;
      // The string is located at its opening quote before read_string moves pos_ past the closing
      // one.
      if (!read_string(start, s)) return Step::Error;
      v = wrap(std::move(s), start, line, col);
      return Step::Form;
    }
    case '#':
      return read_dispatch(start, v);
    case '\'':
      ++pos_;
      return open_frame(FrameKind::Quote, start, kQuote) ? Step::Opened : Step::Error;
    case '`':
      ++pos_;
      return open_frame(FrameKind::Quote, start, kSyntaxQuote) ? Step::Opened : Step::Error;
    case '@':
      ++pos_;
      return open_frame(FrameKind::Quote, start, kDeref) ? Step::Opened : Step::Error;
    // ~@ gives unquote-splicing; a ~ alone gives unquote.
    case '~': {
      ++pos_;
      uint8_t op = kUnquote;
      if (pos_ < len_ && src_[pos_] == '@') {
        ++pos_;
        op = kUnquoteSplicing;
      }
      return open_frame(FrameKind::Quote, start, op) ? Step::Opened : Step::Error;
    }
    case '(':
      ++pos_;
      return open_frame(FrameKind::List, start) ? Step::Opened : Step::Error;
    case '[':
      ++pos_;
      return open_frame(FrameKind::Vector, start) ? Step::Opened : Step::Error;
    case '{':
      ++pos_;
      return open_frame(FrameKind::Map, start) ? Step::Opened : Step::Error;
    case ':': {
      // The keyword's text starts after the ':'. A ':' at the end, or one followed by a delimiter,
      // gives an empty token and fails.
      size_t end = scan_token(start + 1);
      if (end == start + 1) {
        fail("Invalid keyword", start, start + 1);
        return Step::Error;
      }
      uint32_t line, col;
      locate(start, line, col);
      pos_ = end;
      v = wrap(make_keyword(std::string_view(src_ + start + 1, end - start - 1)), start, line,
               col);
      return Step::Form;
    }
    default: {
      size_t end = scan_token(start);
      if (end == start) {  // ')', ']' or '}' where no construct closes
        fail("Unexpected token", start, start);
        return Step::Error;
      }
      uint32_t line, col;
      locate(start, line, col);
      pos_ = end;
      Value a;
      if (!read_atom(start, std::string_view(src_ + start, end - start), a)) return Step::Error;
      v = wrap(std::move(a), start, line, col);
      return Step::Form;
    }
  }
}

// The character after '#' selects the construct; a '#' at the end of the text or before any other
// character fails with "Unsupported reader macro".
Reader::Step Reader::read_dispatch(size_t start, Value& v) {
  const size_t next = start + 1;
  if (next >= len_) {
    fail("Unsupported reader macro", start, next);
    return Step::Error;
  }
  switch (src_[next]) {
    case '_':
      pos_ = next + 1;
      return open_frame(FrameKind::Discard, start) ? Step::Opened : Step::Error;
    case '{':
      pos_ = next + 1;
      return open_frame(FrameKind::Set, start) ? Step::Opened : Step::Error;
    case '(':
      pos_ = next + 1;
      return open_frame(FrameKind::AnonFn, start) ? Step::Opened : Step::Error;
    // #x"..." reads as the list (xpath "..."), spanned from the '#'; the string must follow the x
    // directly.
    case 'x': {
      pos_ = next + 1;
      if (pos_ >= len_ || src_[pos_] != '"') {
        fail("Expected string after #x", pos_, pos_);
        return Step::Error;
      }
      uint32_t line, col;
      locate(start, line, col);
      Value text;
      if (!read_string(pos_, text)) return Step::Error;
      Value l = Value::list_from_iter({Value::symbol("xpath"), std::move(text)});
      v = wrap(std::move(l), start, line, col);
      return Step::Form;
    }
    case '"': {
      uint32_t line, col;
      locate(start, line, col);
      Value re;
      if (!read_regex(start, re)) return Step::Error;
      v = wrap(std::move(re), start, line, col);
      return Step::Form;
    }
    default:
      fail("Unsupported reader macro", start, next);
      return Step::Error;
  }
}

// =========================================================================================
// Strings and regular expressions

bool Reader::read_string(size_t start, Value& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(src_);
  // The reader's characters are the well-formed sequences, and every byte of a malformed one
  // is a character of its own (utf8::strict_length).
  const std::string_view text(src_, len_);
  // The fast path below searches for a backslash only before the first quote. If there is none,
  // the text between the quotes is copied as it stands, with no decoding.
  size_t p = start + 1;  // after the opening quote

  // Fast path: no escape before the closing quote.
  const void* q = std::memchr(s + p, '"', len_ - p);
  size_t qpos = q ? static_cast<size_t>(static_cast<const unsigned char*>(q) - s) : len_;
  const void* bs = std::memchr(s + p, '\\', qpos - p);
  if (bs == nullptr) {
    // No closing quote and no backslash: the error span runs from the opening quote to the end of
    // the text.
    if (q == nullptr) {
      pos_ = len_;
      return fail("Unclosed string", start, len_);
    }
    out = Value::string(std::string_view(src_ + p, qpos - p));
    pos_ = qpos + 1;
    return true;
  }

  buf_.clear();
  // Each round handles the escape at bs, then scans plain bytes up to the next quote or backslash.
  for (;;) {
    size_t b = static_cast<size_t>(static_cast<const unsigned char*>(bs) - s);
    buf_.append(src_ + p, b - p);
    p = b + 1;  // the backslash is consumed
    if (p >= len_) {
      pos_ = len_;
      return fail("Invalid escape", start, len_);
    }
    char e = src_[p];
    // The escaped character is consumed as a whole character, so a multi-byte one after a
    // backslash is skipped entirely and the error span covers all of it.
    size_t n = utf8::strict_length(text, p);
    p += n;  // the escaped character is consumed
    if (std::optional<char> c = unescaped(e)) {
      buf_.push_back(*c);
    } else if (e == 'u') {
      uint32_t cp = 0;
      for (int i = 0; i < 4; ++i) {
        if (p >= len_) {
          pos_ = len_;
          return fail("Invalid unicode escape", start, len_);
        }
        int h = hex_value(src_[p]);
        p += utf8::strict_length(text, p);
        if (h < 0) {
          pos_ = p;
          return fail("Invalid unicode escape", start, p);
        }
        cp = cp * 16 + static_cast<uint32_t>(h);
      }
      // Code points U+D800..U+DFFF are rejected instead of being encoded.
      if (cp >= 0xD800 && cp <= 0xDFFF) {
        pos_ = p;
        return fail("Invalid unicode code point", start, p);
      }
      utf8::append(buf_, cp);
    } else {
      pos_ = p;
      return fail("Unsupported escape", start, p);
    }
    // The next stop: a quote or another backslash.
    size_t k = p;
    while (k < len_ && s[k] != '"' && s[k] != '\\') ++k;
    if (k >= len_) {
      buf_.append(src_ + p, k - p);
      pos_ = len_;
      return fail("Unclosed string", start, len_);
    }
    if (s[k] == '"') {
      buf_.append(src_ + p, k - p);
      pos_ = k + 1;
      out = Value::string(buf_);
      return true;
    }
    bs = s + k;
  }
}

// Only \" is an escape, and it becomes a bare quote. Any other backslash is kept, and the byte
// after it is looked at on the next round like any other, so #"a\d" gives the pattern a\d. The
// error spans start at the quote, not at the '#'.
bool Reader::read_regex(size_t start, Value& out) {
  const size_t quote = start + 1;
  size_t p = quote + 1;
  buf_.clear();
  for (;;) {
    if (p >= len_) {
      pos_ = len_;
      return fail("Unclosed regex", quote, len_);
    }
    char c = src_[p];
    if (c == '"') break;
    if (c == '\\') {
      if (p + 1 < len_ && src_[p + 1] == '"') {
        buf_.push_back('"');
        p += 2;
      } else {  // the backslash stays; the next character is read as usual
        buf_.push_back('\\');
        p += 1;
      }
      continue;
    }
    // Copy a run of ordinary bytes at once.
    size_t k = p + 1;
    while (k < len_ && src_[k] != '"' && src_[k] != '\\') ++k;
    buf_.append(src_ + p, k - p);
    p = k;
  }
  pos_ = p + 1;  // after the closing quote
  auto re = Regex::compile(buf_);
  // The compiler's message is appended to the reader's error text.
  if (re.is_err()) return fail("Invalid regex: " + re.error(), quote, pos_);
  out = Value::regex(std::move(re).value());
  return true;
}

// =========================================================================================
// Atoms, symbols, keywords

bool Reader::read_atom(size_t start, std::string_view token, Value& out) {
  if (token.size() == 1) {  // classify_atom's first rule, inline: a digit or a symbol
    const char c = token[0];
    if (c >= '0' && c <= '9') {
      out = Value::integer(c - '0');
      return true;
    }
    return make_symbol(start, token, out);
  }
  // classify_atom decides every longer token; an Error result fails with a span over the whole
  // token.
  AtomClass a = classify_atom(token);
  switch (a.kind) {
    case AtomClass::Kind::Nil:
      out = Value::nil();
      return true;
    case AtomClass::Kind::True:
      out = Value::boolean(true);
      return true;
    case AtomClass::Kind::False:
      out = Value::boolean(false);
      return true;
    case AtomClass::Kind::Int:
      out = Value::integer(a.a);
      return true;
    case AtomClass::Kind::Ratio:
      out = Value::ratio(a.a, a.b);
      return true;
    case AtomClass::Kind::Float:
      out = Value::floating(a.f);
      return true;
    case AtomClass::Kind::Error:
      return fail(a.error, start, start + token.size());
    case AtomClass::Kind::Symbol:
      return make_symbol(start, token, out);
  }
  TVK_UNREACHABLE();
}

bool Reader::make_symbol(size_t start, std::string_view token, Value& out) {
  // Inside #(...): % becomes %1, %& and %N are counted (the name part alone decides).
  if (!anon_.empty() && token.find('%') != std::string_view::npos) {
    std::string_view name = split_namespace(token).name;
    if (name.size() >= 1 && name[0] == '%') {
      AnonFnState& st = anon_.back();
      if (name.size() == 1) {
        if (!st.sink) st.used_percent = true;
        out = param_symbol(1);
        return true;
      }
      if (name == "%&") {
        if (!st.sink) st.used_rest = true;
      } else if (!st.sink &&
                 std::all_of(name.begin() + 1, name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Digits are added one at a time with a bound check after each, so a long digit run fails
        // before it can overflow; %12 gives 12.
        size_t n = 0;
        for (char c : name.substr(1)) {
          n = n * 10 + static_cast<size_t>(c - '0');
          if (n > kMaxAnonFnParam)
            return fail("Anonymous fn parameter out of range", start, start + token.size());
        }
        st.max_index = std::max(st.max_index, n);
      }
    }
  }
  // For texts no longer than kUnsharedNamesText, each occurrence builds its own symbol. Longer
  // texts cache by token text, so a repeated name reuses one Value.
  if (len_ <= kUnsharedNamesText) {
    SplitName sn = split_namespace(token);
    out = Value::symbol(Symbol(sn.ns, sn.name, *mem_));
    return true;
  }
  auto [it, inserted] = symbols_.try_emplace(token);
  if (inserted) {
    SplitName sn = split_namespace(token);
    it->second = Value::symbol(Symbol(sn.ns, sn.name, *mem_));
  }
  out = it->second;
  return true;
}

// Shares keywords under the same rule as make_symbol does for symbols.
Value Reader::make_keyword(std::string_view token) {
  if (len_ <= kUnsharedNamesText) {
    SplitName sn = split_namespace(token);
    return Value::keyword(Keyword(sn.ns, sn.name));
  }
  auto [it, inserted] = keywords_.try_emplace(token);
  if (inserted) {
    SplitName sn = split_namespace(token);
    it->second = Value::keyword(Keyword(sn.ns, sn.name));
  }
  return it->second;
}

// %1..%n are built on first use and cached; n must be at least 1. For example, param_symbol(3)
// with an empty cache builds %1, %2 and %3.
Value Reader::param_symbol(size_t n) {
  while (params_.size() < n) {
    std::string name = "%";
    name += std::to_string(params_.size() + 1);
    params_.push_back(Value::symbol(name));
  }
  return params_[n - 1];
}

// (fn [%1 .. %n & %&] (body...)): n is the largest %N, at least 1 when a bare % was seen.
Value Reader::desugar_anon_fn(List body, const AnonFnState& st) {
  // #(+ % %3) has used_percent set and max_index 3, so n is 3 and the params are [%1 %2 %3].
  // #(apply f %&) gives n 0 and [& %&].
  size_t n = std::max(st.max_index, st.used_percent ? size_t{1} : size_t{0});
  ValueVector::Builder params;
  for (size_t i = 1; i <= n; ++i) params.push_back(param_symbol(i));
  if (st.used_rest) {
    params.push_back(Value::symbol("&"));
    params.push_back(Value::symbol("%&"));
  }
  // Its parameters count for an enclosing #(...) too, as if its walk saw them.
  if (!anon_.empty() && !anon_.back().sink) {
    AnonFnState& outer = anon_.back();
    outer.max_index = std::max(outer.max_index, n);
    outer.used_rest = outer.used_rest || st.used_rest;
  }
  // The forms inside #( ) become one call list in the body: #(+ % 1) reads as (fn [%1] (+ %1 1)).
  return Value::list_from_iter(
      {Value::symbol("fn"), Value::vector(std::move(params).build()), Value::list(std::move(body))});
}

}  // namespace tarvolk
