// Tests of the host error (embed/error.h): display texts and exception classes.
#include "embed/error.h"

#include <gtest/gtest.h>

namespace tarvolk::embed {
namespace {

// Each Error alternative has a display text and an optional exception class. TooLarge has no
// class, and its display is exactly its message.
TEST(HostError, DisplayAndClass) {
  struct Case {
    Error error;
    const char* text;
    std::optional<ExceptionClass> cls;
  };
  const Case cases[] = {
      {Error::Type{"int", "string"}, "type error: expected int, got string",
       ExceptionClass::EvalError},
      {Error::Edn{"Reader error: Unclosed map"}, "invalid EDN: Reader error: Unclosed map",
       ExceptionClass::CompileError},
      {Error::Handler{"boom"}, "handler error: boom", ExceptionClass::HandlerError},
      {Error::EffectNotFound{"nope"}, "effect not found: nope",
       ExceptionClass::EffectNotFoundError},
      {Error::TooLarge{"value too large"}, "value too large", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.display(), c.text);
    EXPECT_EQ(c.error.exception_class(), c.cls);
  }
}

// The class numbering is checked at both ends: 5 classes, with TarvolkError at 0 and
// EffectNotFoundError at 4.
TEST(HostError, ExceptionRowsInOrder) {
  EXPECT_EQ(kExceptionClassCount, 5u);
  EXPECT_EQ(static_cast<int>(ExceptionClass::TarvolkError), 0);
  EXPECT_EQ(static_cast<int>(ExceptionClass::EffectNotFoundError), 4);
}

}  // namespace
}  // namespace tarvolk::embed
