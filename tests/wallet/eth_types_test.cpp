/*
 * Checks the wallet's conversions between text and its amount, address, word and byte types. Most
 * tests walk a table: a text goes through a parser, and an accepted result is rendered back to
 * text and compared, so a failing row may lie in either direction. In the amount tables an empty
 * expected string marks input that must be refused. The tests share just the largest 256-bit
 * value, as a number and as text, and can run in any order.
 */
#include "wallet/eth_types.h"

#include <gtest/gtest.h>

#include <string>

namespace velk::eth {
namespace {

const U256 kMax = std::numeric_limits<U256>::max();
// Spelled out instead of being rendered from kMax, so the two constants check the decimal routines
// against each other.
const std::string kMaxDecimal = "115792089237316195423570985008687907853269984665640564039457584007913129639935";

struct WeiCase {
  std::string text;
  // A zero amount is written "0", so an empty string cannot be mistaken for a real result.
  std::string wei;  // empty: not an amount
};

// One ether is 10^18 wei, so eighteen decimals are exact and later digits are cut, not rounded:
// 1.999999999999999999999 stays one wei short of 2 ether. Underscores are ignored wherever they
// stand and either side of the point may be empty, but at least one digit must remain: "_1_" is 1,
// while "_" and "." are refused.
TEST(EtherToWei, ConvertsExactlyAndCutsPastTheEighteenthDecimal) {
  const WeiCase cases[] = {
      {"0.5", "500000000000000000"},
      {"1", "1000000000000000000"},
      {"0", "0"},
      {"0.0000000000000000019", "1"},  // 19 decimals: the last one is cut
      {"0.000000000000000001", "1"},
      {"0.0000000000000000009", "0"},
      {"1.999999999999999999999", "1999999999999999999"},
      {"123.456", "123456000000000000000"},
      {"1_000", "1000000000000000000000"},
      {"1_000.000_1", "1000000100000000000000"},
      {"_1_", "1000000000000000000"},
      {".5", "500000000000000000"},
      {"5.", "5000000000000000000"},
      {"007.10", "7100000000000000000"},
      {"0.1", "100000000000000000"},
      // The largest amount: (2^256 - 1) wei written in ether.
      {kMaxDecimal.substr(0, kMaxDecimal.size() - 18) + "." + kMaxDecimal.substr(kMaxDecimal.size() - 18), kMaxDecimal},
      {"", ""},
      {".", ""},
      {"_", ""},
      {"1.2.3", ""},
      {"1e-7", ""},
      {"1E5", ""},
      {"-1", ""},
      {"+1", ""},
      {"~", ""},
      {" 1", ""},
      {"1 ", ""},
      {"0x10", ""},
      {"1,5", ""},
      {"NaN", ""},
      {"١", ""},  // Arabic-Indic digit one: not an ASCII digit
      // 2^256 wei: one more than fits.
      {"115792089237316195423570985008687907853269984665640564039457.584007913129639936", ""},
      {"1" + std::string(80, '0'), ""},
  };
  for (const auto& [text, wei] : cases) {
    const auto converted = ether_to_wei(text);
    if (wei.empty()) {
      EXPECT_FALSE(converted.ok()) << '"' << text << "\" gave " << (converted.ok() ? to_decimal(*converted) : "");
    } else {
      // ASSERT leaves the whole test on failure, so the dereference below is not reached with an
      // error result, and the rows after it do not run.
      ASSERT_TRUE(converted.ok()) << '"' << text << "\": " << converted.error();
      EXPECT_EQ(to_decimal(*converted), wei) << '"' << text << '"';
    }
  }
}

// The 201 characters are far more than the 78 digits of the largest value, so overflow has to be
// judged by the value and not by the length of the text.
TEST(EtherToWei, ManyLeadingZerosStillFit) {
  const auto converted = ether_to_wei(std::string(200, '0') + "2");
  ASSERT_TRUE(converted.ok()) << converted.error();
  EXPECT_EQ(to_decimal(*converted), "2000000000000000000");
}

// Accepted spellings come back in one lowercase form with the prefix. "0x0x" plus 38 digits has
// the right total length of 42, so only the check of each digit can refuse it.
TEST(ParseAddress, AcceptsFortyHexDigitsWithOrWithoutPrefix) {
  const std::string digits = "F39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"0x" + digits, true},
      {digits, true},
      {"0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266", true},
      {"0X" + digits, false},
      {"0x" + digits.substr(1), false},
      {"0x" + digits + "0", false},
      {"0x0x" + digits.substr(2), false},
      {"0xg39fd6e51aad88f6f4ce6ab8827279cfffb92266", false},
      {" 0x" + digits, false},
      {"", false},
      {"0x", false},
  };
  for (const auto& [text, valid] : cases) {
    const auto address = parse_address(text);
    EXPECT_EQ(address.ok(), valid) << text;
    // EXPECT_EQ above lets the test go on after a mismatch, so ok() is asked again before the
    // dereference.
    if (valid && address.ok()) {
      EXPECT_EQ(address_text(*address), "0xf39fd6e51aad88f6f4ce6ab8827279cfffb92266");
    }
  }
}

TEST(ShortAddressText, KeepsTwoBytesAtEachEndAroundAnEllipsis) {
  const auto address = parse_address("0xAbCd00000000000000000000000000000000eF01");
  ASSERT_TRUE(address.ok());
  // The three escaped bytes are the ellipsis U+2026 in UTF-8. The literal is split because a hex
  // escape swallows every hex digit after it, and the "ef01" would otherwise become part of it.
  EXPECT_EQ(short_address_text(*address), "0xabcd\xE2\x80\xA6" "ef01");
}

// Reading needs the 0x prefix but tolerates leading zeros and either case, while writing gives the
// shortest lowercase form. A 1 followed by 64 zeros is 2^256, one more than fits.
TEST(Quantity, RoundTripsAndRefusesMalformedText) {
  const struct {
    std::string text;
    std::string decimal;  // empty: refused
  } cases[] = {
      {"0x0", "0"},         {"0x00", "0"},       {"0x1a", "26"},   {"0x1A", "26"}, {"0x0001", "1"},
      {"0x" + std::string(64, 'f'), kMaxDecimal}, {"0x1" + std::string(64, '0'), ""},
      {"0x", ""},           {"1a", ""},          {"0xz", ""},      {"", ""},       {"0x-1", ""},
  };
  for (const auto& [text, decimal] : cases) {
    const auto value = parse_quantity(text);
    if (decimal.empty()) {
      EXPECT_FALSE(value.ok()) << text;
    } else {
      ASSERT_TRUE(value.ok()) << text << ": " << value.error();
      EXPECT_EQ(to_decimal(*value), decimal) << text;
    }
  }
  EXPECT_EQ(to_quantity(0), "0x0");
  EXPECT_EQ(to_quantity(26), "0x1a");
  EXPECT_EQ(to_quantity(kMax), "0x" + std::string(64, 'f'));
}

TEST(Decimal, ParsesUpToTheLargestValue) {
  auto max = parse_decimal(kMaxDecimal);
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(*max, kMax);
  // One above the largest value: it must be refused, not wrapped round to 0.
  EXPECT_FALSE(parse_decimal("115792089237316195423570985008687907853269984665640564039457584007913129639936").ok());
  EXPECT_FALSE(parse_decimal("").ok());
  EXPECT_FALSE(parse_decimal("12a").ok());
}

TEST(Words, AreBigEndianAndMinimalBytesDropLeadingZeros) {
  const Word word = to_word(0x0102);
  EXPECT_EQ(word[30], 0x01);
  EXPECT_EQ(word[31], 0x02);
  // A word has 32 bytes; 0x0102 fills the last two and leaves 30 zeros.
  EXPECT_EQ(std::count(word.begin(), word.end(), 0), 30);
  EXPECT_EQ(from_word(word), 0x0102);
  EXPECT_EQ(from_word(to_word(kMax)), kMax);
  // Zero has no significant bytes, so the result is empty and not a single 0x00. Only leading
  // zeros go: 0x0100 keeps its last byte.
  EXPECT_EQ(to_minimal_bytes(0), Bytes{});
  EXPECT_EQ(to_minimal_bytes(0x0100), (Bytes{0x01, 0x00}));
}

TEST(HexBytes, ParsesEvenDigitsInEitherCase) {
  auto bytes = parse_hex_bytes("0xA0ff");
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(*bytes, (Bytes{0xa0, 0xff}));
  EXPECT_EQ(to_prefixed_hex(*bytes), "0xa0ff");
  // No digits at all is a valid empty byte string, but three digits leave half a byte and are
  // refused.
  EXPECT_TRUE(parse_hex_bytes("0x").ok());
  EXPECT_FALSE(parse_hex_bytes("0xabc").ok());
  EXPECT_FALSE(parse_hex_bytes("0xzz").ok());
}

}  // namespace
}  // namespace velk::eth
