// Regex: compiled regular expressions over RE2 with Unicode \d \w \s, matching, find-all and
// replacement with $ group references. Tested by tests/cpp/support/regex_test.cpp.
//
// Syntax is RE2's (no look-around, no back-references; RE2 refuses them with its own error
// text) in UTF-8 mode, leftmost-first, with two rewrites applied before RE2 sees the pattern:
// - \d \D \w \W \s \S (outside and inside character classes) mean the Unicode classes:
//   digit = \p{Nd}; word = letters, marks, decimal digits, connector punctuation;
//   space = the White_Space code points. Escaped backslashes and \Q...\E stay untouched.
// - (?<name>...) is accepted as a named group, like (?P<name>...).
//
// Offsets are byte offsets into the searched text. Enumeration of successive matches
// (find_all, replace_all) is non-overlapping, left to right: the search resumes where the last
// match ended; an empty match moves the next search one UTF-8 character further on; an empty
// match that begins exactly where the previous match ended is not reported.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/support/memory_budget.h"
#include "core/support/result.h"

namespace tarvolk {

class Regex {
 public:
  // [start, end) byte offsets.
  using Range = std::pair<size_t, size_t>;

  struct Match {
    size_t start = 0;
    size_t end = 0;
    // groups[0] is the whole match; groups[i] the i-th capturing group, nullopt when it did
    // not take part in the match.
    std::vector<std::optional<Range>> groups;
  };

  // Compiles `pattern`; on failure the error is RE2's message about it, quoting the pattern as
  // written. Allocates. A text compiled recently on this thread (and small enough) is served
  // from a bounded per-thread cache, so compiling the same text again and again is cheap.
  static Result<Regex, std::string> compile(std::string_view pattern);

  // The pattern as the user wrote it.
  std::string_view pattern() const;
  // The pattern RE2 compiled (after the rewrites above). For diagnostics and tests.
  std::string_view engine_pattern() const;
  // Number of capturing groups, the whole match not counted.
  size_t group_count() const;
  // Index of the named group, nullopt when no group has that name.
  std::optional<size_t> group_index(std::string_view name) const;

  // Whether any part of text matches. Does not allocate.
  bool is_match(std::string_view text) const;

  // The first match with its groups.
  std::optional<Match> find(std::string_view text) const { return find_at(text, 0); }
  // The first match that starts at or after byte `from` (a character boundary); the text
  // before `from` still counts as context for ^ and \b.
  std::optional<Match> find_at(std::string_view text, size_t from) const;
  // The first match's extent only: cheaper than find when groups are not wanted.
  std::optional<Range> find_range(std::string_view text, size_t from = 0) const;

  // All successive non-overlapping matches (see the rules above).
  std::vector<Match> find_all(std::string_view text) const;
  // The same enumeration, extents only; the list is a native's temporary, charged once large (a
  // native builds it over texts of any length).
  memory::TemporaryVector<Range> find_all_ranges(std::string_view text) const;

  // text with the first match (replace_first) or every match (replace_all) replaced by the
  // expansion of `replacement`: $N and ${N} give group N, $name and ${name} the named group,
  // $$ one dollar. Without braces the reference is the longest run of [A-Za-z0-9_]; a run of
  // digits only is a number, anything else a name. A group that does not exist or did not
  // take part expands to nothing. A $ that starts no reference (at the end, before another
  // character, or "${" without "}") stays a literal $. Allocates the result.
  std::string replace_first(std::string_view text, std::string_view replacement) const;
  std::string replace_all(std::string_view text, std::string_view replacement) const;
  // The same, or nothing when the result would be longer than `max_size` bytes. A result that
  // could be longer is measured before it is built, so a refused one is never allocated. The
  // text is a native's temporary, charged while it is built once large.
  std::optional<memory::TemporaryString> replace_first(std::string_view text,
                                                     std::string_view replacement,
                                                     size_t max_size) const;
  std::optional<memory::TemporaryString> replace_all(std::string_view text,
                                                   std::string_view replacement,
                                                   size_t max_size) const;

  // Compares the pattern texts.
  friend bool operator==(const Regex& a, const Regex& b) { return a.pattern() == b.pattern(); }

  struct Impl;

 private:
  explicit Regex(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::optional<memory::TemporaryString> replace(std::string_view text,
                                               std::string_view replacement, bool all,
                                               size_t max_size) const;

  std::shared_ptr<const Impl> impl_;  // shared by copies; never null
};

// The rewritten pattern text that Regex::compile hands to RE2 (exposed for tests).
std::string regex_engine_pattern(std::string_view pattern);

}  // namespace tarvolk
