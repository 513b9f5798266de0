// Regex over RE2: pattern rewriting (Unicode classes, named groups), match enumeration and
// $-reference replacement. Tested by tests/cpp/support/regex_test.cpp.
#include "core/support/regex.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

#include "absl/container/inlined_vector.h"
#include "core/support/assert.h"
#include "core/support/fast_hash_map.h"
#include "core/support/lasting.h"
#include "core/support/memory_budget.h"
#include "core/support/utf8.h"

namespace tarvolk {

struct Regex::Impl {
  Impl(std::string_view p, std::string ep, const re2::RE2::Options& options)
      : pattern(p), engine_pattern(std::move(ep)), re(engine_pattern, options) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    memory::release(charged);
    if (searched.load(std::memory_order_relaxed)) memory::release(search_bytes());
  }

  // Charges the memory account for the compiled expression (once, after compiling). Inside a
  // FailScope, throws memory::LimitReached past the limit.
  void charge() {
    const size_t bytes = compiled_bytes();
    memory::charge(bytes);  // may throw LimitReached: nothing is counted then
    charged = bytes;
  }
  // Before a search: the first one builds the reverse program and the first matching states,
  // charged then, once. Inside a FailScope, throws memory::LimitReached past the limit.
  void note_search() const {
    if (!searched.load(std::memory_order_relaxed)) [[unlikely]] charge_search();
  }

  // What RE2 takes, estimated (it does not tell): see "What a compiled expression takes".
  size_t compiled_bytes() const;
  size_t search_bytes() const;
  void charge_search() const;

  std::string pattern;         // as written by the user
  std::string engine_pattern;  // what RE2 compiled
  re2::RE2 re;
  FastHashMap<std::string, int> names;  // named group -> index
  int groups = 0;                               // capturing groups
  size_t charged = 0;                           // what charge() counted
  mutable std::atomic<bool> searched{false};    // search_bytes() counted
};

// ---------------------------------------------------------------------------------------------
// What a compiled expression takes
//
// RE2 keeps its memory to itself; these estimates follow what holding compiled expressions
// takes as measured on a table of sample patterns (tests/cpp/support/regex_test.cpp holds it
// and checks them within 1.5x): a fixed part, the texts kept (the pattern, the rewritten one,
// RE2's copy and parse of it), and a cost per program instruction. That cost depends on the
// one-pass table, which RE2 builds for a program that never has to choose between two ways
// on one byte (and that is not too large): a state per instruction, as wide as the program's
// classes of bytes, which are many for Unicode classes and characters beyond ASCII. About 12
// bytes an instruction without the table, 26 with it for patterns over ASCII, 80 for others.
// The first search builds the reverse program and the first matching states: about 64 bytes
// an instruction more (the matching states that later searches add are RE2's, within its
// own bound per expression).

namespace {

// Whether RE2 built the one-pass table. RE2 keeps the answer private; an explicit
// instantiation may name a private member, which is how it is read here.
using OnePassMember = bool re2::RE2::*;
struct OnePassTag {};
OnePassMember member_of(OnePassTag);
template <OnePassMember M>
struct ExposeOnePass {
  friend OnePassMember member_of(OnePassTag) { return M; }
};
template struct ExposeOnePass<&re2::RE2::is_one_pass_>;

bool has_wide_classes(std::string_view engine_pattern) {
  for (size_t i = 0; i < engine_pattern.size(); ++i) {
    const auto c = static_cast<unsigned char>(engine_pattern[i]);
    if (c >= 0x80) return true;
    if (c == '\\' && i + 1 < engine_pattern.size()) {
      const char e = engine_pattern[++i];
      if (e == 'p' || e == 'P' || e == 'x') return true;
    }
  }
  return false;
}

}  // namespace

size_t Regex::Impl::compiled_bytes() const {
  const auto insts = static_cast<size_t>(std::max(re.ProgramSize(), 0));
  size_t per_inst = 12;
  if (re.*member_of(OnePassTag{})) per_inst = has_wide_classes(engine_pattern) ? 80 : 26;
  return 1536 + pattern.size() + engine_pattern.size() + per_inst * insts;
}

size_t Regex::Impl::search_bytes() const {
  return 2048 + 64 * static_cast<size_t>(std::max(re.ProgramSize(), 0));
}

void Regex::Impl::charge_search() const {
  const size_t bytes = search_bytes();
  memory::charge(bytes);  // may throw LimitReached: nothing is counted then
  // Another thread sharing the expression may have counted it meanwhile.
  if (searched.exchange(true)) memory::release(bytes);
}

namespace {

// ---------------------------------------------------------------------------------------------
// Pattern rewriting

// The Unicode White_Space code points, as items of a character class.
constexpr const char* kSpaceItems =
    "\\x{9}-\\x{d}\\x{20}\\x{85}\\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}";
// Everything else, as items of a character class (needed where \S sits inside a class).
constexpr const char* kNonSpaceItems =
    "\\x{0}-\\x{8}\\x{e}-\\x{1f}\\x{21}-\\x{84}\\x{86}-\\x{9f}\\x{a1}-\\x{167f}\\x{1681}-\\x{1fff}"
    "\\x{200b}-\\x{2027}\\x{202a}-\\x{202e}\\x{2030}-\\x{205e}\\x{2060}-\\x{2fff}"
    "\\x{3001}-\\x{10ffff}";
constexpr const char* kWordItems = "\\p{L}\\p{M}\\p{Nd}\\p{Pc}";

bool is_word_category(UCharCategory c) {
  switch (c) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// The complement of the word class as explicit class items. A class such as [^\W\d] needs
// "not word" as one item among others, which no single RE2 property expresses; the ranges come
// from ICU's general categories. Built once, on first use.
const std::string& non_word_items() {
  static const Lasting<std::string> items([] {
    struct Acc {
      std::string out;
      UChar32 open = -1;  // start of the pending non-word range, -1 when none
      UChar32 last = -1;  // its last code point
      void flush() {
        if (open < 0) return;
        char buf[40];
        if (open == last) {
          std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(open));
        } else {
          std::snprintf(buf, sizeof buf, "\\x{%x}-\\x{%x}", static_cast<unsigned>(open),
                        static_cast<unsigned>(last));
        }
        out += buf;
        open = -1;
      }
    } acc;
    u_enumCharTypes(
        [](const void* context, UChar32 start, UChar32 limit, UCharCategory type) -> UBool {
          auto* a = static_cast<Acc*>(const_cast<void*>(context));
          if (is_word_category(type)) {
            a->flush();
          } else {
            if (a->open < 0) a->open = start;
            a->last = limit - 1;
          }
          return true;
        },
        &acc);
    acc.flush();
    return acc.out;
  }());
  return *items;
}

// Appends the rewriting of the escape \<e> when it is one of the six class escapes (*done
// true); otherwise appends nothing (*done false).
void append_class_escape(std::string& out, char e, bool in_class, bool* done) {
  *done = true;
  switch (e) {
    case 'd':
      out += "\\p{Nd}";
      return;
    case 'D':
      out += "\\P{Nd}";
      return;
    case 'w':
      if (!in_class) out += '[';
      out += kWordItems;
      if (!in_class) out += ']';
      return;
    case 'W':
      if (in_class) {
        out += non_word_items();
      } else {
        out += "[^";
        out += kWordItems;
        out += ']';
      }
      return;
    case 's':
      if (!in_class) out += '[';
      out += kSpaceItems;
      if (!in_class) out += ']';
      return;
    case 'S':
      if (in_class) {
        out += kNonSpaceItems;
      } else {
        out += "[^";
        out += kSpaceItems;
        out += ']';
      }
      return;
    default:
      *done = false;
  }
}

// Rewrites (?<name> into (?P<name>, and with `classes` the six class escapes. One pass that
// tracks escapes, \Q...\E literals and character classes (with RE2's rules: a ']' right after
// '[' or '[^' is literal, '[:name:]' is a POSIX class, any other '[' inside a class is literal).
// When `inserted_p` is given, it receives the output offset of every 'P' inserted.
std::string rewrite(std::string_view p, bool classes, std::vector<size_t>* inserted_p = nullptr) {
  std::string out;
  out.reserve(p.size() + 16);
  const size_t n = p.size();
  bool in_class = false;
  size_t i = 0;
  while (i < n) {
    const char c = p[i];
    if (c == '\\') {
      if (i + 1 >= n) {  // trailing backslash: RE2 reports it
        out += c;
        ++i;
        continue;
      }
      const char e = p[i + 1];
      if (!in_class && e == 'Q') {
        const size_t stop = p.find("\\E", i + 2);
        const size_t end = stop == std::string_view::npos ? n : stop + 2;
        out.append(p.substr(i, end - i));
        i = end;
        continue;
      }
      if (classes) {
        bool done = false;
        append_class_escape(out, e, in_class, &done);
        if (done) {
          i += 2;
          continue;
        }
      }
      out += c;  // any other escape, \\ included, is copied as a pair
      out += e;
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < n && p[i + 1] == ':') {
        const size_t close = p.find(":]", i + 2);
        if (close != std::string_view::npos) {
          out.append(p.substr(i, close + 2 - i));
          i = close + 2;
          continue;
        }
      }
      if (c == ']') in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < n && p[i] == '^') out += p[i++];
      if (i < n && p[i] == ']') out += p[i++];
      continue;
    }
    if (c == '(' && i + 3 < n && p[i + 1] == '?' && p[i + 2] == '<' && p[i + 3] != '=' &&
        p[i + 3] != '!') {
      if (inserted_p) inserted_p->push_back(out.size() + 2);
      out += "(?P<";
      i += 3;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Matching

// RE2 reports an unset group as a null piece, so the searched text must never be null itself.
re2::StringPiece piece_of(std::string_view text) {
  return text.data() == nullptr ? re2::StringPiece("", 0) : re2::StringPiece(text.data(), text.size());
}

using Subs = absl::InlinedVector<re2::StringPiece, 8>;

// Calls f(sp, subs) for every match of the enumeration rules in regex.h, while f returns true;
// subs holds nsub pieces. A step past an empty match is one character by utf8::strict_length:
// each byte of a malformed sequence is a character of its own.
template <class F>
void each_match(const re2::RE2& re, std::string_view text, int nsub, F f) {
  const re2::StringPiece sp = piece_of(text);
  const size_t n = sp.size();
  Subs subs(static_cast<size_t>(nsub));
  size_t pos = 0;
  size_t last_end = std::numeric_limits<size_t>::max();
  while (pos <= n) {
    if (!re.Match(sp, pos, n, re2::RE2::UNANCHORED, subs.data(), nsub)) break;
    const auto start = static_cast<size_t>(subs[0].data() - sp.data());
    const size_t end = start + subs[0].size();
    if (start == end && start == last_end) {
      // An empty match where the previous one ended: skip it, try one character on.
      if (start >= n) break;
      pos = start + utf8::strict_length(text, start);
      continue;
    }
    if (!f(sp, subs)) return;
    last_end = end;
    if (start == end) {
      if (end >= n) break;
      pos = end + utf8::strict_length(text, end);
    } else {
      pos = end;
    }
  }
}

Regex::Match make_match(const re2::StringPiece& sp, const Subs& subs) {
  Regex::Match m;
  m.groups.reserve(subs.size());
  for (const re2::StringPiece& s : subs) {
    if (s.data() == nullptr) {
      m.groups.emplace_back(std::nullopt);
    } else {
      const auto b = static_cast<size_t>(s.data() - sp.data());
      m.groups.emplace_back(Regex::Range{b, b + s.size()});
    }
  }
  m.start = m.groups[0]->first;
  m.end = m.groups[0]->second;
  return m;
}

// ---------------------------------------------------------------------------------------------
// Replacement templates

// A parsed replacement: literal pieces and group references, in order.
struct Template {
  struct Part {
    std::string_view literal;  // used when group < 0
    int group = -1;
  };
  std::vector<Part> parts;
  int nsub = 1;  // submatches needed to expand it

  // Passes the pieces of the expansion for `subs` to emit(std::string_view) in order, while
  // it returns true; false when it stopped.
  template <class Emit>
  bool expand(const Subs& subs, Emit& emit) const {
    for (const Part& part : parts) {
      if (part.group < 0) {
        if (!emit(part.literal)) return false;
      } else if (const re2::StringPiece& s = subs[static_cast<size_t>(part.group)]; s.data()) {
        if (!emit(std::string_view(s.data(), s.size()))) return false;
      }
    }
    return true;
  }

  // A bound on the length of one expansion within a text of `text_size` bytes (a group is
  // never longer than the text), saturated at SIZE_MAX.
  size_t max_expansion(size_t text_size) const {
    size_t bound = 0;
    for (const Part& part : parts) {
      const size_t piece = part.group < 0 ? part.literal.size() : text_size;
      if (piece > std::numeric_limits<size_t>::max() - bound) return std::numeric_limits<size_t>::max();
      bound += piece;
    }
    return bound;
  }
};

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The group that `ref` names in `impl`, or -1 when there is none.
int resolve_group(const Regex::Impl& impl, std::string_view ref) {
  bool digits = !ref.empty();
  for (char c : ref) digits = digits && c >= '0' && c <= '9';
  if (digits) {
    size_t value = 0;
    for (char c : ref) {
      value = value * 10 + static_cast<size_t>(c - '0');
      if (value > static_cast<size_t>(impl.groups)) return -1;  // also stops any overflow
    }
    return static_cast<int>(value);
  }
  auto it = impl.names.find(absl::string_view(ref.data(), ref.size()));
  return it == impl.names.end() ? -1 : it->second;
}

Template parse_template(const Regex::Impl& impl, std::string_view rep) {
  Template t;
  const size_t n = rep.size();
  size_t lit = 0;  // start of the pending literal
  size_t i = 0;
  auto flush = [&](size_t upto) {
    if (upto > lit) t.parts.push_back({rep.substr(lit, upto - lit), -1});
  };
  while (i < n) {
    if (rep[i] != '$' || i + 1 >= n) {
      ++i;
      continue;
    }
    std::string_view ref;
    size_t after;
    if (rep[i + 1] == '$') {
      flush(i + 1);  // keeps the first '$' as literal
      lit = i + 2;
      i += 2;
      continue;
    }
    if (rep[i + 1] == '{') {
      const size_t close = rep.find('}', i + 2);
      if (close == std::string_view::npos) {
        ++i;
        continue;
      }
      ref = rep.substr(i + 2, close - (i + 2));
      after = close + 1;
    } else {
      size_t j = i + 1;
      while (j < n && is_name_char(rep[j])) ++j;
      if (j == i + 1) {
        ++i;
        continue;
      }
      ref = rep.substr(i + 1, j - (i + 1));
      after = j;
    }
    flush(i);
    const int group = resolve_group(impl, ref);
    if (group >= 0) {
      t.parts.push_back({{}, group});
      if (group + 1 > t.nsub) t.nsub = group + 1;
    }
    lit = after;
    i = after;
  }
  flush(n);
  return t;
}

}  // namespace

// -------------------------------------------------------------------------------------------------
// Regex

std::string regex_engine_pattern(std::string_view pattern) { return rewrite(pattern, true); }

namespace {

// RE2's message for a pattern that failed, with the fragment it quotes given back in the
// user's spelling: the 'P's that rewrite() inserted (at `inserted_p` in `engine`) are dropped.
std::string user_error(const re2::RE2& re, const std::string& engine,
                       const std::vector<size_t>& inserted_p) {
  std::string msg = re.error();
  const std::string& arg = re.error_arg();
  if (inserted_p.empty() || arg.empty() || msg.size() < arg.size() ||
      msg.compare(msg.size() - arg.size(), arg.size(), arg) != 0) {
    return msg;
  }
  const size_t at = engine.find(arg);
  if (at == std::string::npos) return msg;
  msg.resize(msg.size() - arg.size());
  for (size_t k = at; k < at + arg.size(); ++k) {
    bool inserted = false;
    for (size_t q : inserted_p) inserted = inserted || q == k;
    if (!inserted) msg += engine[k];
  }
  return msg;
}

// Whether `p` uses \C (any one byte) outside \Q...\E. A match could then begin or end inside
// a character, and the text it gives would not be UTF-8, so such patterns are refused.
bool uses_any_byte(std::string_view p) {
  for (size_t i = 0; i + 1 < p.size(); ++i) {
    if (p[i] != '\\') continue;
    if (p[i + 1] == 'C') return true;
    if (p[i + 1] == 'Q') {
      const size_t stop = p.find("\\E", i + 2);
      if (stop == std::string_view::npos) return false;
      i = stop;
    }
    ++i;  // the escaped character
  }
  return false;
}

// Recently compiled patterns of this thread, so that a pattern compiled again and again (a
// full-text match builds and compiles its pattern on every call) costs a lookup. Compiled
// regexes are immutable, so sharing them is invisible. Bounded: only small programs are kept,
// and the table is emptied when full.
constexpr size_t kCacheEntries = 32;
constexpr int kCacheMaxProgram = 5000;  // RE2 instructions

FastHashMap<std::string, std::shared_ptr<const Regex::Impl>>& compile_cache() {
  thread_local FastHashMap<std::string, std::shared_ptr<const Regex::Impl>> cache;
  return cache;
}

}  // namespace

Result<Regex, std::string> Regex::compile(std::string_view pattern) {
  auto& cache = compile_cache();
  if (auto it = cache.find(absl::string_view(pattern.data(), pattern.size())); it != cache.end()) {
    return Ok(Regex(it->second));
  }
  if (uses_any_byte(pattern)) {
    return Err(std::string("invalid escape sequence: \\C (one byte, which may split a character)"));
  }
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto impl = std::make_shared<Impl>(pattern, rewrite(pattern, true), options);
  if (!impl->re.ok()) {
    // Report the error in the user's own terms where the class rewriting played no part.
    std::vector<size_t> inserted_p;
    std::string plain = rewrite(pattern, false, &inserted_p);
    if (plain == impl->engine_pattern) return Err(user_error(impl->re, plain, inserted_p));
    re2::RE2 probe(plain, options);
    if (!probe.ok()) return Err(user_error(probe, plain, inserted_p));
    return Err(impl->re.error());
  }
  impl->charge();
  impl->groups = impl->re.NumberOfCapturingGroups();
  for (const auto& [name, index] : impl->re.NamedCapturingGroups()) impl->names.emplace(name, index);
  if (impl->re.ProgramSize() <= kCacheMaxProgram) {
    if (cache.size() >= kCacheEntries) cache.clear();
    cache.emplace(std::string(pattern), impl);
  }
  return Ok(Regex(std::move(impl)));
}

std::string_view Regex::pattern() const { return impl_->pattern; }
std::string_view Regex::engine_pattern() const { return impl_->engine_pattern; }
size_t Regex::group_count() const { return static_cast<size_t>(impl_->groups); }

std::optional<size_t> Regex::group_index(std::string_view name) const {
  auto it = impl_->names.find(absl::string_view(name.data(), name.size()));
  if (it == impl_->names.end()) return std::nullopt;
  return static_cast<size_t>(it->second);
}

bool Regex::is_match(std::string_view text) const {
  impl_->note_search();
  const re2::StringPiece sp = piece_of(text);
  return impl_->re.Match(sp, 0, sp.size(), re2::RE2::UNANCHORED, nullptr, 0);
}

std::optional<Regex::Match> Regex::find_at(std::string_view text, size_t from) const {
  impl_->note_search();
  const re2::StringPiece sp = piece_of(text);
  if (from > sp.size()) return std::nullopt;
  Subs subs(static_cast<size_t>(impl_->groups) + 1);
  if (!impl_->re.Match(sp, from, sp.size(), re2::RE2::UNANCHORED, subs.data(),
                       static_cast<int>(subs.size()))) {
    return std::nullopt;
  }
  return make_match(sp, subs);
}

std::optional<Regex::Range> Regex::find_range(std::string_view text, size_t from) const {
  impl_->note_search();
  const re2::StringPiece sp = piece_of(text);
  if (from > sp.size()) return std::nullopt;
  re2::StringPiece whole;
  if (!impl_->re.Match(sp, from, sp.size(), re2::RE2::UNANCHORED, &whole, 1)) return std::nullopt;
  const auto b = static_cast<size_t>(whole.data() - sp.data());
  return Range{b, b + whole.size()};
}

std::vector<Regex::Match> Regex::find_all(std::string_view text) const {
  impl_->note_search();
  std::vector<Match> out;
  each_match(impl_->re, text, impl_->groups + 1, [&](const re2::StringPiece& sp, const Subs& subs) {
    out.push_back(make_match(sp, subs));
    return true;
  });
  return out;
}

memory::TemporaryVector<Regex::Range> Regex::find_all_ranges(std::string_view text) const {
  impl_->note_search();
  memory::TemporaryVector<Range> out;
  each_match(impl_->re, text, 1, [&](const re2::StringPiece& sp, const Subs& subs) {
    const auto b = static_cast<size_t>(subs[0].data() - sp.data());
    out.emplace_back(b, b + subs[0].size());
    return true;
  });
  return out;
}

namespace {

// Passes the pieces of the replaced text to emit(std::string_view) in order, while it returns
// true: the text between matches and each match's expansion. False when emit stopped it.
template <class Emit>
bool replaced_pieces(const Regex::Impl& impl, const Template& t, std::string_view text, bool all,
                     Emit emit) {
  size_t copied = 0;  // text before this offset has been passed on
  bool ok = true;
  auto at_match = [&](const re2::StringPiece& sp, const Subs& subs) {
    const auto start = static_cast<size_t>(subs[0].data() - sp.data());
    ok = emit(text.substr(copied, start - copied)) && t.expand(subs, emit);
    copied = start + subs[0].size();
    return ok;
  };
  if (all) {
    each_match(impl.re, text, t.nsub, at_match);
  } else {
    const re2::StringPiece sp = piece_of(text);
    Subs subs(static_cast<size_t>(t.nsub));
    if (impl.re.Match(sp, 0, sp.size(), re2::RE2::UNANCHORED, subs.data(), t.nsub)) {
      at_match(sp, subs);
    }
  }
  return ok && emit(text.substr(copied));
}

}  // namespace

std::optional<memory::TemporaryString> Regex::replace(std::string_view text,
                                                    std::string_view replacement, bool all,
                                                    size_t max_size) const {
  impl_->note_search();
  const Template t = parse_template(*impl_, replacement);
  // When even the longest possible result fits (every position a match, every group the whole
  // text), build at once; otherwise measure first, so that a refused result is never built.
  const size_t matches = all ? text.size() + 1 : 1;
  const size_t expansion = t.max_expansion(text.size());
  const bool fits = max_size >= text.size() &&
                    (expansion == 0 || (max_size - text.size()) / expansion >= matches);
  if (!fits) {
    size_t size = 0;
    const bool within = replaced_pieces(*impl_, t, text, all, [&](std::string_view piece) {
      if (piece.size() > max_size - size) return false;
      size += piece.size();
      return true;
    });
    if (!within) return std::nullopt;
  }
  memory::TemporaryString out;
  out.reserve(text.size());
  replaced_pieces(*impl_, t, text, all, [&](std::string_view piece) {
    out.append(piece);
    return true;
  });
  return out;
}

std::string Regex::replace_first(std::string_view text, std::string_view replacement) const {
  return std::string(*replace(text, replacement, false, std::numeric_limits<size_t>::max()));
}

std::string Regex::replace_all(std::string_view text, std::string_view replacement) const {
  return std::string(*replace(text, replacement, true, std::numeric_limits<size_t>::max()));
}

std::optional<memory::TemporaryString> Regex::replace_first(std::string_view text,
                                                          std::string_view replacement,
                                                          size_t max_size) const {
  return replace(text, replacement, false, max_size);
}

std::optional<memory::TemporaryString> Regex::replace_all(std::string_view text,
                                                        std::string_view replacement,
                                                        size_t max_size) const {
  return replace(text, replacement, true, max_size);
}

}  // namespace tarvolk
