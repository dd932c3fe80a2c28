/*
 * Encodes byte strings, integers and lists in RLP; lists take items that are already encoded, so
 * nesting is built from the inside out.
 */
#include "wallet/rlp.h"

namespace velk::eth {
namespace {

// Short forms carry the length in the prefix byte; long forms carry the length's own length.
Bytes with_prefix(std::uint8_t short_base, std::uint8_t long_base, std::span<const std::uint8_t> payload) {
  Bytes out;
  if (payload.size() <= 55) {
    out.push_back(static_cast<std::uint8_t>(short_base + payload.size()));
  } else {
    // A 1024-byte string has the length bytes 04 00, so its prefix is 0xb7 + 2 = 0xb9, followed by
    // 04 00.
    const Bytes length = to_minimal_bytes(payload.size());
    out.push_back(static_cast<std::uint8_t>(long_base + length.size()));
    out.insert(out.end(), length.begin(), length.end());
  }
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

Bytes rlp_bytes(std::span<const std::uint8_t> bytes) {
  // A byte below 0x80 is its own encoding; 0x80 itself needs a prefix and becomes 81 80. An empty
  // string gives 80.
  if (bytes.size() == 1 && bytes[0] < 0x80) return Bytes{bytes[0]};
  return with_prefix(0x80, 0xb7, bytes);
}

Bytes rlp_uint(const U256& value) { return rlp_bytes(to_minimal_bytes(value)); }

Bytes rlp_list(const std::vector<Bytes>& encoded_items) {
  Bytes payload;
  for (const Bytes& item : encoded_items) payload.insert(payload.end(), item.begin(), item.end());
  return with_prefix(0xc0, 0xf7, payload);
}

}  // namespace velk::eth
