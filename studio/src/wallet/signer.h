#pragma once

#include <chrono>
#include <optional>

#include "base/result.h"
#include "core/wallet.h"
#include "wallet/eth_types.h"
#include "wallet/rpc_client.h"
#include "wallet/transaction.h"

namespace velk::eth {

// What the caller decides about a transaction; the signer fills in everything else.
struct TransactionRequest {
  Address to{};
  U256 value = 0;
  Bytes data;
};

// A client that signs with a local wallet: sender, chain id (the wallet's), nonce, gas limit
// and fees come from the wallet and the endpoint. Type 2 when the latest block has a base fee,
// legacy (EIP-155) otherwise.
class SigningClient {
 public:
  SigningClient(RpcClient client, NodeWallet wallet) : client_(std::move(client)), wallet_(std::move(wallet)) {}

  [[nodiscard]] const RpcClient& client() const { return client_; }
  [[nodiscard]] Address sender() const { return wallet_.address; }

  // Fills in, signs and submits; the transaction's hash once the endpoint accepted it.
  [[nodiscard]] Awaitable<Result<Hash>> send_transaction(const TransactionRequest& request) const;
  // The filled-in transaction, signed but not sent.
  [[nodiscard]] Awaitable<Result<SignedTransaction>> prepare_transaction(const TransactionRequest& request) const;

  // Polls until the transaction has a receipt (one confirmation), first at once and then every
  // poll_interval, with no time limit. Nothing when the endpoint does not know the transaction
  // on three polls in a row (dropped from its pool).
  // The waits between polls are timers on the caller's executor: no thread is held.
  [[nodiscard]] Awaitable<Result<std::optional<Receipt>>> wait_for_receipt(
      const Hash& transaction, std::chrono::milliseconds poll_interval = std::chrono::milliseconds(1000)) const;

 private:
  RpcClient client_;
  NodeWallet wallet_;
};

}  // namespace velk::eth
