// Reader: turns source text into forms (Values wrapped in Meta with the span they were read
// from), or the first reader error. Tested by tests/cpp/reader/reader_test.cpp.
//
// One pass over the bytes with an explicit stack of open constructs (no C++ recursion per
// nesting level). Line and column are computed lazily, only at the start of each form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/inlined_vector.h"
#include "core/error.h"
#include "core/span.h"
#include "core/support/fast_hash_map.h"
#include "core/support/interner.h"
#include "core/support/memory_budget.h"
#include "core/support/result.h"
#include "core/value.h"

namespace tarvolk {

// Open brackets, quote characters and dispatch forms may nest this deep; one more fails with
// "Nesting too deep". Keeps every later walk over read forms (compiler, printers,
// conversions) within a few thousand levels.
inline constexpr size_t kMaxNestingDepth = 4096;

// The largest N of a %N parameter inside #(...): a function cannot have more locals than
// this, and larger numbers would only build huge parameter vectors. Larger ones fail with
// "Anonymous fn parameter out of range".
inline constexpr size_t kMaxAnonFnParam = 255;

class Reader {
 public:
  // A reader at offset 0, line 0, column 0, without a source id. `text` is borrowed for the
  // reader's life and must be UTF-8 (invalid bytes are read as one-byte characters).
  explicit Reader(std::string_view text);
  // The same with every span carrying `source_id`.
  static Reader with_source_id(std::string_view text, InternKey source_id);

  // Every form of the text in order, or the first error (then no form). Allocates.
  Result<std::vector<Value>, Error> read_all();
  // The same into a container with room for a few forms in place (the text of one
  // evaluation), emptied first; on an error it is left empty. Allocates; its room beyond the
  // few, like the reader's own list of open forms and the nodes of the forms, is on the memory
  // account (inside a FailScope, past the limit, the read throws memory::LimitReached).
  using FewForms = absl::InlinedVector<Value, 2, memory::CountingAllocator<Value>>;
  Result<void, Error> read_all(FewForms& forms);
  // The next form, wrapped in Meta; "Unexpected EOF" when only whitespace and comments
  // remain. Allocates.
  Result<Value, Error> read_form();

  // Position of the next character.
  size_t pos() const { return pos_; }
  uint32_t line();
  uint32_t col();

 private:
  enum class FrameKind : uint8_t { List, Vector, Map, Set, AnonFn, Quote, Discard };
  struct Frame {
    FrameKind kind = FrameKind::List;
    uint8_t quote_op = 0;       // Quote: index into the operator names
    bool stage_kept = false;    // Discard: the dropped form is done, the kept one follows
    bool pushed_sink = false;   // Discard: a sink AnonFnState was pushed for the dropped form
    size_t start = 0;           // offset of the construct's first character
    uint32_t line = 0, col = 0; // of `start`
    size_t items_base = 0;      // List..AnonFn: where this construct's forms begin in items_
  };
  // Bookkeeping of one anonymous-function body (or of a dropped form inside one: sink).
  struct AnonFnState {
    size_t max_index = 0;
    bool used_percent = false;
    bool used_rest = false;
    bool sink = false;  // counts nothing, checks nothing
  };

  template <class Forms>
  bool read_all_into(Forms& forms);
  bool read_one(Value& out);
  // Reads a string, keyword, token or the whole of a dispatch form that opens no frame into
  // `v`, or opens a frame. Returns false on error.
  enum class Step : uint8_t { Error, Opened, Form };
  Step read_leaf_or_open(Value& v);
  Step read_dispatch(size_t start, Value& v);
  bool open_frame(FrameKind kind, size_t start, uint8_t quote_op = 0);
  bool close_frame(Value& v);
  bool fail_at_end(const Frame& f);

  void skip_whitespace_and_comments();
  size_t scan_token(size_t from) const;
  bool read_string(size_t start, Value& out);
  bool read_regex(size_t start, Value& out);
  bool read_atom(size_t start, std::string_view token, Value& out);
  bool make_symbol(size_t start, std::string_view token, Value& out);
  Value make_keyword(std::string_view token);
  Value param_symbol(size_t n);
  Value desugar_anon_fn(List body, const AnonFnState& st);

  span::Span span_from(size_t start, uint32_t line, uint32_t col) const {
    return {start, pos_, line, col, source_id_};
  }
  Value wrap(Value v, size_t start, uint32_t line, uint32_t col) const {
    return Value::meta(std::move(v), span_from(start, line, col), *mem_);
  }
  // Line and column of `offset` (monotonic: offsets never go backwards).
  void locate(size_t offset, uint32_t& line, uint32_t& col);
  bool fail(std::string message, size_t start, size_t end);

  const char* src_;
  size_t len_;
  size_t pos_ = 0;
  // The reading thread's node memory, fetched as each top-level form starts (read_one).
  detail::BumpState* mem_ = nullptr;
  std::optional<InternKey> source_id_;

  // Lazy position: line and column of anchor_.
  size_t anchor_ = 0;
  uint64_t anchor_line_ = 0;
  uint64_t anchor_col_ = 0;

  // Inline room for ordinary nesting and lengths: a short text reads without allocating for
  // its bookkeeping.
  absl::InlinedVector<Frame, 8> frames_;
  // Forms of the open constructs, innermost last.
  absl::InlinedVector<Value, 16, memory::CountingAllocator<Value>> items_;
  std::vector<AnonFnState> anon_;
  std::optional<Error> error_;
  std::string buf_;  // scratch for escaped strings and regex patterns

  // Symbols and keywords read so far, by token text (views into the source): repeated names
  // share one node and its cached hash. A text of at most kUnsharedNamesText bytes (an
  // expression evaluated on its own) has few repeats: its names are made without the tables,
  // whose allocations would cost more than the sharing saves.
  static constexpr size_t kUnsharedNamesText = 64;
  FastHashMap<std::string_view, Value> symbols_;
  FastHashMap<std::string_view, Value> keywords_;
  std::vector<Value> params_;  // bare %1, %2, ... made so far
};

// Reader::with_source_id(text, source_id).read_all().
Result<std::vector<Value>, Error> read_str_with_source(std::string_view text,
                                                       InternKey source_id);

// How a token reads, by the rules of atoms (exposed for tests and for the reader).
struct AtomClass {
  enum class Kind : uint8_t { Nil, True, False, Int, Ratio, Float, Symbol, Error };
  Kind kind = Kind::Symbol;
  int64_t a = 0;  // Int value; Ratio numerator
  int64_t b = 1;  // Ratio denominator
  double f = 0;   // Float
  const char* error = nullptr;  // Error: the message
};
AtomClass classify_atom(std::string_view token);

// The namespace and name of a symbol or keyword token: split at the first '/' unless it is
// the first or last character.
struct SplitName {
  std::optional<std::string_view> ns;
  std::string_view name;
};
SplitName split_namespace(std::string_view token);

}  // namespace tarvolk
