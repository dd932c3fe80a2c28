#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace velk {

// The value of one hexadecimal digit (either case), or -1 for any other character.
[[nodiscard]] constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

enum class HexCase { Lower, Upper };

// The digit of a value 0..15.
[[nodiscard]] constexpr char hex_digit(unsigned value, HexCase letters = HexCase::Lower) {
  return (letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[value & 0xF];
}

// Two digits per byte, lowercase.
[[nodiscard]] std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace velk
