#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace velk {
namespace {

TEST(Utf8, EverySequenceIsJudgedWhereverItStands) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"\xC3\xA9", true},                // é
      {"\xE2\x82\xAC", true},            // €
      {"\xF0\x9F\x98\x80", true},        // an emoji, four bytes
      {"\xF4\x8F\xBF\xBF", true},        // the last code point
      {"\xC3", false},                   // cut short
      {"\xE2\x82", false},               // cut short
      {"\x80", false},                   // a continuation byte alone
      {"\xC0\x80", false},               // overlong NUL
      {"\xE0\x80\xAF", false},           // overlong "/"
      {"\xED\xA0\x80", false},           // a surrogate
      {"\xF4\x90\x80\x80", false},       // above U+10FFFF
      {"\xFF", false},
      {"\xC3\x28", false},               // a lead byte followed by ASCII
  };
  // Before and after runs of ASCII of every length around the eight-byte steps, so a character
  // on any side of a step boundary is read.
  for (const auto& c : cases) {
    for (std::size_t before = 0; before <= 17; ++before) {
      for (std::size_t after = 0; after <= 9; ++after) {
        const std::string text = std::string(before, 'a') + c.bytes + std::string(after, 'z');
        EXPECT_EQ(is_valid_utf8(text), c.valid) << "case " << &c - cases << ", " << before << " before, " << after
                                                << " after";
      }
    }
  }
}

TEST(Utf8, LongAsciiWithOneBadByteAnywhereIsRefused) {
  const std::string ascii(64, 'x');
  EXPECT_TRUE(is_valid_utf8(ascii));
  for (std::size_t at = 0; at < ascii.size(); ++at) {
    std::string text = ascii;
    text[at] = '\xFE';
    EXPECT_FALSE(is_valid_utf8(text)) << at;
  }
}

}  // namespace
}  // namespace velk
