/*
 * Checks what an error carries from where it is made to a caller that passes it on, and that a
 * Result can hold another error type. A small parser and a caller that forwards its failure supply
 * the errors.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/result.h"

namespace velk {
namespace {

Result<int> parse_digit(char c) {
  // The std::string matters: a literal plus a char would be pointer arithmetic.
  if (c < '0' || c > '9') return fail(ErrorKind::Invalid, std::string("reading '") + c + "'", "not a digit");
  return c - '0';
}

// Passing an error up keeps its kind and cause, whatever context the caller adds.
Status check_digit(char c) {
  auto digit = parse_digit(c);
  // Takes the failure out of a Result<int> and wraps it again, since the return type here is
  // Status.
  if (!digit) return fail(digit.failure());
  return {};
}

TEST(Errors, KindMessageAndCauseTravelTogether) {
  const Status passed_on = check_digit('x');
  ASSERT_FALSE(passed_on);
  EXPECT_EQ(passed_on.failure().kind(), ErrorKind::Invalid);
  EXPECT_EQ(passed_on.error(), "reading 'x': not a digit");
  EXPECT_EQ(passed_on.failure().cause(), "not a digit");
  EXPECT_FALSE(passed_on.failure().is_not_found());

  // With one argument the kind is Failed and the message doubles as the cause.
  const Status plain = fail("something broke");
  EXPECT_EQ(plain.failure().kind(), ErrorKind::Failed);
  EXPECT_EQ(plain.failure().cause(), "something broke");

  const Status found_nothing = fail(ErrorKind::NotFound, "no resource 7");
  EXPECT_TRUE(found_nothing.failure().is_not_found());
  EXPECT_EQ(found_nothing.error(), "no resource 7");

  EXPECT_TRUE(check_digit('4'));
  EXPECT_EQ(*parse_digit('4'), 4);
}

TEST(Errors, OtherErrorTypesAreKeptAsTheyAre) {
  const Result<int, unsigned> refused = Failure<unsigned>{404};
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), 404u);
}

}  // namespace
}  // namespace velk
