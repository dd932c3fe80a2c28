#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "wallet/eth_types.h"

namespace velk::eth {

// Recursive-length-prefix encoding, built item by item.
[[nodiscard]] Bytes rlp_bytes(std::span<const std::uint8_t> bytes);
// An integer as its minimal big-endian bytes (zero is the empty string).
[[nodiscard]] Bytes rlp_uint(const U256& value);
// A list of already-encoded items.
[[nodiscard]] Bytes rlp_list(const std::vector<Bytes>& encoded_items);

}  // namespace velk::eth
