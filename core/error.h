// Error: the source-level error record (kind, span, call stack, related spans, hint), with
// Hint, RelatedSpan and SpanRole, which the compiler's error type shares.
// Tested by tests/cpp/reader/value_test.cpp (display texts) and reader_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/span.h"
#include "core/value.h"

namespace tarvolk {

// What the error is; its display text is the whole display text of the Error.
struct ErrorKind {
  enum class Tag : uint8_t {
#define TVK_ERROR_KIND(name) name,
#include "core/error_kinds.def"
#undef TVK_ERROR_KIND
  };

  struct Reader {
    std::string message;
  };
  struct Eval {
    std::string message;
  };
  struct Exception {
    std::string message;
  };
  struct Arity {
    std::string expected;
    size_t got = 0;
  };
  struct Type {
    std::string expected;
    std::string got;
  };
  struct IndexOutOfBounds {
    int64_t index = 0;
    size_t len = 0;
  };
  struct Recur {
    std::vector<Value> values;
  };
  struct ContinuationUsedTwice {
    std::optional<span::Span> first_span;
  };

  // Alternatives in Tag order.
  std::variant<Reader, Eval, Exception, Arity, Type, IndexOutOfBounds, Recur,
               ContinuationUsedTwice>
      data;

  template <class K>
    requires(!std::is_same_v<std::decay_t<K>, ErrorKind> &&
             std::is_constructible_v<decltype(data), K &&>)
  ErrorKind(K&& k) : data(std::forward<K>(k)) {}  // NOLINT: implicit from each alternative

  Tag tag() const { return static_cast<Tag>(data.index()); }
  // The kind's display text (table in error_kinds.def). Allocates.
  std::string display() const;
};

// A suggestion attached to a compile error (never to an Error of this module).
struct Hint {
  enum class Kind : uint8_t { DidYouMean, MissingArgument, ExtraArgument, UseInstead };
  Kind kind = Kind::DidYouMean;
  std::string text;     // DidYouMean, MissingArgument, UseInstead
  size_t expected = 0;  // ExtraArgument

  static Hint use_instead(std::string t) { return {Kind::UseInstead, std::move(t), 0}; }
  friend bool operator==(const Hint&, const Hint&) = default;
};

// Why a secondary location is shown. One byte.
enum class SpanRole : uint8_t { Definition = 0, PreviousUse = 1, Expected = 2, Binding = 3 };

struct RelatedSpan {
  span::Span span;
  SpanRole role = SpanRole::Definition;
  std::optional<std::string> message;
  friend bool operator==(const RelatedSpan&, const RelatedSpan&) = default;
};

namespace value {

// One entry of an error's call stack (nothing in this system fills one).
struct CallFrameKind {
  enum class Tag : uint8_t { UserFn, Anonymous, Native, Effect, Handler };
  Tag tag = Tag::Anonymous;
  std::string name;    // UserFn: the function name; Native: the native's name
  std::string effect;  // Effect, Handler
  std::string op;      // Effect, Handler
};

struct CallFrame {
  CallFrameKind kind;
  std::optional<span::Span> span;
};

}  // namespace value

class Error {
 public:
  ErrorKind kind;
  std::optional<span::Span> span;
  std::vector<value::CallFrame> call_stack;  // always empty in this system
  std::vector<RelatedSpan> related;          // always empty in this system
  std::optional<Hint> hint;                  // always empty in this system

  explicit Error(ErrorKind k) : kind(std::move(k)) {}

  // A reader error with `message` at `span`. Allocates.
  static Error reader(std::string message, const span::Span& span) {
    Error e(ErrorKind::Reader{std::move(message)});
    e.span = span;
    return e;
  }
  Error&& with_span(const span::Span& s) && {
    span = s;
    return std::move(*this);
  }

  // The reader's message, or nullptr for other kinds.
  const std::string* reader_message() const {
    const auto* r = std::get_if<ErrorKind::Reader>(&kind.data);
    return r ? &r->message : nullptr;
  }

  // The text of the kind alone: no span, hint, related span or call stack. Allocates.
  std::string display() const { return kind.display(); }
};

}  // namespace tarvolk
