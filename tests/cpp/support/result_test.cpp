// Tests of core/support/result.h.
#include "core/support/result.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvolk {
namespace {

// Gives Err for any character outside '0' to '9'; otherwise Ok holding its digit value, so '7'
// gives 7.
Result<int, std::string> parse_digit(char c) {
  if (c < '0' || c > '9') return Err(std::string("not a digit"));
  return Ok(c - '0');
}

Result<int, std::string> sum_digits(char a, char b) {
  // When a parse fails, TVK_TRY hands its Err straight back from sum_digits, so ('3', 'x') yields
  // "not a digit" and the sum is never formed.
  int x = TVK_TRY(parse_digit(a));
  int y = TVK_TRY(parse_digit(b));
  return Ok(x + y);
}

TEST(Result, OkAndErrAndTry) {
  EXPECT_EQ(*sum_digits('3', '4'), 7);
  auto bad = sum_digits('3', 'x');
  ASSERT_TRUE(bad.is_err());
  EXPECT_EQ(bad.error(), "not a digit");
}

TEST(Result, MoveOnlyValuesAndVoid) {
  Result<std::unique_ptr<int>, int> r = Ok(std::make_unique<int>(5));
  // The unique_ptr cannot be copied, so it is taken out by calling value() on the moved Result.
  std::unique_ptr<int> p = std::move(r).value();
  EXPECT_EQ(*p, 5);
  Result<void, int> v = Ok();
  EXPECT_TRUE(v.is_ok());
  Result<void, int> e = Err(3);
  EXPECT_EQ(e.error(), 3);
}

}  // namespace
}  // namespace tarvolk
