#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/multiprecision/cpp_int.hpp>

#include "base/hex.h"
#include "base/result.h"

namespace velk::eth {

// Every quantity on chain (wei, token units, gas, nonces) is an unsigned 256-bit integer.
using U256 = boost::multiprecision::uint256_t;
using Bytes = std::vector<std::uint8_t>;
using Address = std::array<std::uint8_t, 20>;
using Hash = std::array<std::uint8_t, 32>;
using Word = std::array<std::uint8_t, 32>;

// "0x" and the lowercase hexadecimal digits of the bytes ("0x" alone for none).
[[nodiscard]] std::string to_prefixed_hex(std::span<const std::uint8_t> bytes);
// An even number of hexadecimal digits (either case), optionally after "0x".
[[nodiscard]] Result<Bytes> parse_hex_bytes(std::string_view text);

// Exactly 40 hexadecimal digits (either case), optionally after "0x" (lowercase x).
[[nodiscard]] Result<Address> parse_address(std::string_view text);
// "0x" and the 40 lowercase digits.
[[nodiscard]] std::string address_text(const Address& address);
// "0x", the first two bytes as four lowercase digits, "…" (U+2026) and the last two bytes.
[[nodiscard]] std::string short_address_text(const Address& address);

// Decimal digits only (no sign, no blanks), at most 2^256 - 1.
[[nodiscard]] Result<U256> parse_decimal(std::string_view text);
[[nodiscard]] std::string to_decimal(const U256& value);
// A JSON-RPC quantity: "0x" and at least one hexadecimal digit, at most 2^256 - 1.
[[nodiscard]] Result<U256> parse_quantity(std::string_view text);
// A JSON-RPC quantity in its canonical form: "0x0", "0x1a" (no leading zeros).
[[nodiscard]] std::string to_quantity(const U256& value);
// Big-endian 32 bytes, as ABI words and signature halves are laid out.
[[nodiscard]] Word to_word(const U256& value);
[[nodiscard]] U256 from_word(std::span<const std::uint8_t, 32> word);
// Minimal big-endian bytes (none for zero), as RLP wants integers.
[[nodiscard]] Bytes to_minimal_bytes(const U256& value);

// Decimal ether text to wei: digits with at most one decimal point, underscores ignored, at
// least one digit; multiplied by 10^18 exactly, digits past the 18th decimal place cut off.
// A sign, a letter (exponent forms included), a blank or a value of 2^256 wei or more is not
// an amount.
[[nodiscard]] Result<U256> ether_to_wei(std::string_view text);

}  // namespace velk::eth
