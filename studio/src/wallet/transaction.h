#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "base/result.h"
#include "core/wallet.h"
#include "wallet/eth_types.h"

namespace velk::eth {

// A pre-London transaction, replay-protected by its chain id (EIP-155).
struct LegacyTransaction {
  std::uint64_t chain_id = 1;
  U256 nonce = 0;
  U256 gas_price = 0;
  U256 gas_limit = 0;
  std::optional<Address> to;
  U256 value = 0;
  Bytes data;
};

// A type-2 transaction (EIP-1559) with an empty access list.
struct Eip1559Transaction {
  std::uint64_t chain_id = 1;
  U256 nonce = 0;
  U256 max_priority_fee_per_gas = 0;
  U256 max_fee_per_gas = 0;
  U256 gas_limit = 0;
  std::optional<Address> to;
  U256 value = 0;
  Bytes data;
};

using Transaction = std::variant<LegacyTransaction, Eip1559Transaction>;

struct SignedTransaction {
  Bytes raw;  // what eth_sendRawTransaction takes
  Hash hash{};
};

// The Keccak-256 digest the sender signs.
[[nodiscard]] Hash signing_hash(const Transaction& transaction);
// Signed with the wallet's key; the transaction's own chain id is used, not the wallet's.
[[nodiscard]] Result<SignedTransaction> sign_transaction(const Transaction& transaction, const NodeWallet& wallet);

}  // namespace velk::eth
