/*
 * Writes bytes high digit first; `hex_digit` masks to four bits, so 0x3F gives "3f".
 */
#include "base/hex.h"

namespace velk {

std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (const std::uint8_t byte : bytes) {
    out.push_back(hex_digit(byte >> 4));
    out.push_back(hex_digit(byte));
  }
  return out;
}

}  // namespace velk
