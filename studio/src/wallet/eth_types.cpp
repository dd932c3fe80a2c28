/*
 * Converts between the chain's binary values and their texts: hex data, addresses, decimal
 * numbers, JSON-RPC quantities, 32-byte words and ether amounts. Parsers return a failure on bad
 * input instead of a partial value, and the number parsers check the size so that no high digits
 * are lost in 256 bits. ether_to_wei builds on parse_decimal, and to_minimal_bytes on to_word.
 */
#include "wallet/eth_types.h"

#include "base/hex.h"

#include <algorithm>

namespace velk::eth {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kWeiDecimals = 18;
// 2^256 - 1 has 78 decimal digits.
constexpr std::size_t kMaxDecimalDigits = 78;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Only a lowercase x is dropped; the X of "0X" stays and is then refused as a non-digit.
std::string_view drop_0x(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  return text;
}

std::string hex_pair(std::uint8_t byte) { return {hex_digit(byte >> 4), hex_digit(byte)}; }

}  // namespace

std::string to_prefixed_hex(std::span<const std::uint8_t> bytes) { return "0x" + to_hex(bytes); }

Result<Bytes> parse_hex_bytes(std::string_view text) {
  const std::string_view digits = drop_0x(text);
  if (digits.size() % 2 != 0) return fail("odd number of hexadecimal digits");
  Bytes bytes;
  bytes.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int high = hex_value(digits[i]);
    const int low = hex_value(digits[i + 1]);
    if (high < 0 || low < 0) return fail("not hexadecimal digits");
    bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return bytes;
}

Result<Address> parse_address(std::string_view text) {
  const std::string_view digits = drop_0x(text);
  // The digits are checked here, so hex_value cannot be negative in the loop below.
  if (digits.size() != 40 || !std::ranges::all_of(digits, [](char c) { return hex_value(c) >= 0; }))
    return fail("an address is 40 hexadecimal digits");
  Address address{};
  for (std::size_t i = 0; i < address.size(); ++i)
    address[i] = static_cast<std::uint8_t>(hex_value(digits[2 * i]) * 16 + hex_value(digits[2 * i + 1]));
  return address;
}

std::string address_text(const Address& address) { return to_prefixed_hex(address); }

std::string short_address_text(const Address& address) {
  return "0x" + hex_pair(address[0]) + hex_pair(address[1]) + "\u2026" + hex_pair(address[18]) + hex_pair(address[19]);
}

Result<U256> parse_decimal(std::string_view text) {
  if (text.empty()) return fail("no digits");
  if (!std::ranges::all_of(text, is_digit)) return fail("not a decimal number");
  // For all zeros find_first_not_of gives npos; min turns it into the size, so substr is empty and
  // the value stays 0. Leading zeros do not count towards the limit.
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
  if (text.size() - first > kMaxDecimalDigits) return fail("too large for 256 bits");
  // Some 78-digit numbers exceed 2^256 - 1, so the value is built in an unbounded integer and
  // compared before it is narrowed.
  boost::multiprecision::cpp_int value = 0;
  for (const char c : text.substr(first)) value = value * 10 + (c - '0');
  if (value > boost::multiprecision::cpp_int(std::numeric_limits<U256>::max())) return fail("too large for 256 bits");
  return static_cast<U256>(value);
}

std::string to_decimal(const U256& value) { return value.str(); }

Result<U256> parse_quantity(std::string_view text) {
  if (!text.starts_with("0x") || text.size() == 2) return fail("not a hexadecimal quantity");
  text.remove_prefix(2);
  const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
  // 64 digits of 4 bits fill 256 bits; a longer number would lose its top digits in the shifts
  // below.
  if (text.size() - first > 64) return fail("quantity too large for 256 bits");
  U256 value = 0;
  for (const char c : text) {
    const int digit = hex_value(c);
    if (digit < 0) return fail("not a hexadecimal quantity");
    value = (value << 4) | static_cast<unsigned>(digit);
  }
  return value;
}

std::string to_quantity(const U256& value) {
  if (value == 0) return "0x0";
  std::string digits;
  // Digits come out lowest first, so they are reversed afterwards: 26 gives "a1", then "0x1a".
  for (U256 rest = value; rest != 0; rest >>= 4) digits.push_back(hex_digit(static_cast<unsigned>(rest & 0xF)));
  std::ranges::reverse(digits);
  return "0x" + digits;
}

Word to_word(const U256& value) {
  Word word{};
  U256 rest = value;
  // Filled from the last byte backwards: 0x1234 puts 0x34 in word[31] and 0x12 in word[30], the
  // rest staying zero.
  for (std::size_t i = word.size(); i-- > 0; rest >>= 8) word[i] = static_cast<std::uint8_t>(rest & 0xFF);
  return word;
}

U256 from_word(std::span<const std::uint8_t, 32> word) {
  U256 value = 0;
  for (const std::uint8_t byte : word) value = (value << 8) | byte;
  return value;
}

Bytes to_minimal_bytes(const U256& value) {
  const Word word = to_word(value);
  // Zero has no non-zero byte, so first is the end and the result is empty.
  const auto first = std::ranges::find_if(word, [](std::uint8_t b) { return b != 0; });
  return Bytes(first, word.end());
}

Result<U256> ether_to_wei(std::string_view text) {
  std::string whole;
  std::string fraction;
  bool seen_point = false;
  bool seen_digit = false;
  for (const char c : text) {
    if (c == '_') continue;
    if (c == '.') {
      if (seen_point) return fail("more than one decimal point");
      seen_point = true;
    } else if (is_digit(c)) {
      seen_digit = true;
      (seen_point ? fraction : whole).push_back(c);
    } else {
      return fail("not a decimal number of ether");
    }
  }
  if (!seen_digit) return fail("not a decimal number of ether");
  if (fraction.size() > kWeiDecimals) fraction.resize(kWeiDecimals);
  // With exactly 18 fraction digits, joining both strings multiplies by 10^18 without rounding:
  // "1.5" gives "1" and "5" padded with 17 zeros, which is 1500000000000000000 wei.
  fraction.append(kWeiDecimals - fraction.size(), '0');
  auto wei = parse_decimal(whole + fraction);
  if (!wei) return fail("too large an amount of ether");
  return wei;
}

}  // namespace velk::eth
